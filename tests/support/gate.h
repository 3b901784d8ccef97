// A pipe through which a child tells its parent (or a parent its child) that
// it reached a point.  Made before the fork; each side uses its end.
#ifndef RAVELIN_TESTS_GATE_H
#define RAVELIN_TESTS_GATE_H

namespace ravelin::test {

class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Lets one Wait through; false (and a test failure) when it cannot.
  bool Open();
  // Waits at most `ms` for one Open.  False when it did not come in time or
  // the other side ended without opening.
  bool Wait(int ms = 60000);
  // The end Open writes to, for code that may only write a byte itself.
  int write_fd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace ravelin::test

#endif
