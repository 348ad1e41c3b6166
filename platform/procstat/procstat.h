// Process and host figures read from /proc, for the metrics page.
//
//   procstat::Sampler sampler;        // once
//   auto f = sampler.Sample();        // then, say, every few seconds
//
// Shares of processor time are measured between one sample and the one before it; the first
// sample measures since the process (or the host) started. TCP connections are the sockets of
// /proc/net/tcp and /proc/net/tcp6 in any state but listening.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace procstat {

struct Figures {
  double pidCPU = 0;             // percent of the whole machine (divided by the processor count)
  std::uint64_t pidRAM = 0;      // resident bytes
  std::uint64_t pidConns = 0;    // TCP connections this process holds
  double osCPU = 0;              // percent of all processors busy
  std::uint64_t osRAM = 0;       // used bytes: total less available
  std::uint64_t osTotalRAM = 0;  // bytes
  double loadAvg = 0;            // over one minute
  std::uint64_t osConns = 0;     // TCP connections of the host
};

class Sampler {
 public:
  // root is the proc file system; tests hand in a tree of their own. The process read is
  // root + "/self".
  explicit Sampler(std::string root = "/proc");

  // One sample. Fails only when a file cannot be read or parsed; the previous counters are
  // kept then.
  errors::Result<Figures> Sample();

 private:
  // The socket inodes among the process's open files, sorted, into ownSockets_.
  void ReadSocketInodes();

  std::string root_;
  // Buffers kept from one sample to the next, so that sampling a host with many sockets does
  // not allocate anew each time.
  std::string carry_;
  std::string line_;
  std::vector<std::uint64_t> ownSockets_;
  bool first_ = true;
  double lastUptime_ = 0;        // seconds
  double lastProcessTicks_ = 0;  // utime + stime
  double lastHostTotal_ = 0;     // all ticks
  double lastHostIdle_ = 0;      // idle + iowait ticks
};

}  // namespace procstat
