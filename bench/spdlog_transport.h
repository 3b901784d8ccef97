// spdlog's asynchronous logger as a program that logs would set it up: one
// logger per writer process, writing its own file through spdlog's thread
// pool (one thread, a queue that blocks the caller when full; 8192
// messages, spdlog's default, or 64 MiB of records when less), each record
// one line in spdlog's default pattern.  The reader waits until every
// writer has shut its logger down (spdlog::shutdown drains the queue), the
// run's clock stops there, and then it reads the files back and checks
// every record as the other readers do.  So records/s is what reaches the
// files, not a reader process, and there is no latency run.
//
// Built only where spdlog is found (Debian: libspdlog-dev); elsewhere the
// transport says so and is left out.
#ifndef RAVELIN_BENCH_SPDLOG_TRANSPORT_H
#define RAVELIN_BENCH_SPDLOG_TRANSPORT_H

#include <memory>

#include "transports.h"

namespace ravelin::bench {

std::unique_ptr<Transport> MakeSpdlog();

}  // namespace ravelin::bench

#endif
