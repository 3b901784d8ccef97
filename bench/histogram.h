// A fixed-size log-linear histogram of nanosecond values, plain data so that
// it can live in memory shared between the harness's processes and be
// summed after a run.  Values below 128 ns are exact; above, each power of
// two is cut into 64 buckets (about 1.6 % resolution).
#ifndef RAVELIN_BENCH_HISTOGRAM_H
#define RAVELIN_BENCH_HISTOGRAM_H

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ravelin::bench {

class Histogram {
 public:
  static constexpr int kExact = 128;
  static constexpr int kSubBits = 6;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kMaxExponent = 42;  // about 73 minutes
  static constexpr int kBuckets = kExact + (kMaxExponent - 7 + 1) * kSub;

  void Clear() {
    for (auto& c : counts_) c = 0;
    total_ = 0;
    sum_ = 0;
    max_ = 0;
  }

  void Add(std::int64_t ns) {
    if (ns < 0) ns = 0;
    const auto v = static_cast<std::uint64_t>(ns);
    ++counts_[Index(v)];
    ++total_;
    sum_ += v;
    if (v > max_) max_ = v;
  }

  void Merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    sum_ += o.sum_;
    if (o.max_ > max_) max_ = o.max_;
  }

  std::uint64_t count() const { return total_; }
  double mean() const {
    return total_ ? static_cast<double>(sum_) / static_cast<double>(total_) : 0;
  }
  double max() const { return static_cast<double>(max_); }

  // The value below which the fraction q (0..1) of the samples lie; the
  // middle of the bucket that holds it.  0 without samples.
  double Quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) {
        double mid = Middle(i);
        return mid > static_cast<double>(max_) ? static_cast<double>(max_) : mid;
      }
    }
    return static_cast<double>(max_);
  }

 private:
  static int Index(std::uint64_t v) {
    if (v < kExact) return static_cast<int>(v);
    int e = static_cast<int>(std::bit_width(v)) - 1;  // 7 and up
    if (e > kMaxExponent) return kBuckets - 1;
    int sub = static_cast<int>((v >> (e - kSubBits)) & (kSub - 1));
    return kExact + (e - 7) * kSub + sub;
  }
  static double Middle(int i) {
    if (i < kExact) return i;
    int e = (i - kExact) / kSub + 7;
    int sub = (i - kExact) % kSub;
    double lo = static_cast<double>((std::uint64_t{1} << e) +
                                    (static_cast<std::uint64_t>(sub) << (e - kSubBits)));
    double width = static_cast<double>(std::uint64_t{1} << (e - kSubBits));
    return lo + width / 2;
  }

  std::uint64_t counts_[kBuckets];
  std::uint64_t total_;
  std::uint64_t sum_;
  std::uint64_t max_;
};

}  // namespace ravelin::bench

#endif
