#include "platform/procstat/procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace procstat {

namespace {

errors::Error Unreadable(const std::string& path) { return errors::New("can't read " + path); }

errors::Error Malformed(const std::string& path) { return errors::New("malformed " + path); }

// Calls fn with each line of the file at path, read a block at a time, so that memory does not
// grow with the file: the TCP tables list every socket of the host. carry holds a line split
// between blocks. fn returns false for a malformed line, which ends the read.
template <class Fn>
errors::Result<> EachLine(const std::string& path, std::string& carry, Fn fn) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                             std::fclose);
  if (!file) return std::unexpected(Unreadable(path));
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // reads go straight into the block
  carry.clear();
  std::array<char, 16 * 1024> block;
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n == 0) {
      if (std::ferror(file.get())) return std::unexpected(Unreadable(path));
      break;
    }
    std::string_view data(block.data(), n);
    for (auto nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      bool ok = true;
      if (carry.empty()) {
        ok = fn(data.substr(0, nl));
      } else {
        carry.append(data.substr(0, nl));
        ok = fn(std::string_view(carry));
        carry.clear();
      }
      if (!ok) return std::unexpected(Malformed(path));
      data.remove_prefix(nl + 1);
    }
    carry.append(data);
  }
  if (!carry.empty() && !fn(std::string_view(carry))) return std::unexpected(Malformed(path));
  return {};
}

// The first N blank-separated fields of a line; count is the number of all of them.
template <std::size_t N>
struct FieldList {
  std::array<std::string_view, N> at{};
  std::size_t count = 0;
};

template <std::size_t N>
FieldList<N> Fields(std::string_view line) {
  FieldList<N> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) {
      if (out.count < N) out.at[out.count] = line.substr(start, i - start);
      ++out.count;
    }
  }
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out, int base = 10) {
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(s.data(), s.data() + s.size(), out);
  } else {
    r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  }
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reads the value in kB of "Name:   123 kB" lines into the named places, in bytes. Fails when
// a name is missing or its value is no number.
errors::Result<> KiBFields(
    const std::string& path, std::string& carry,
    std::initializer_list<std::pair<std::string_view, std::uint64_t*>> wanted) {
  std::size_t found = 0;  // a bit for each wanted name
  auto r = EachLine(path, carry, [&](std::string_view line) {
    const auto f = Fields<2>(line);
    if (f.count < 2 || !f.at[0].ends_with(':')) return true;
    const std::string_view name = f.at[0].substr(0, f.at[0].size() - 1);
    std::size_t bit = 1;
    for (const auto& [want, out] : wanted) {
      if (name == want && (found & bit) == 0) {
        if (!ParseNumber(f.at[1], *out)) return false;
        *out *= 1024;
        found |= bit;
      }
      bit <<= 1;
    }
    return true;
  });
  if (!r) return r;
  if (found != (std::size_t{1} << wanted.size()) - 1) return std::unexpected(Malformed(path));
  return {};
}

// The first line of a small file.
errors::Result<std::string_view> FirstLine(const std::string& path, std::string& carry,
                                           std::string& line) {
  line.clear();
  bool first = true;
  auto r = EachLine(path, carry, [&](std::string_view l) {
    if (first) line.assign(l);
    first = false;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return std::string_view(line);
}

}  // namespace

Sampler::Sampler(std::string root) : root_(std::move(root)) {}

void Sampler::ReadSocketInodes() {
  ownSockets_.clear();
  const std::string fdDir = root_ + "/self/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, target, sizeof target);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    if (ParseNumber(link.substr(8, link.size() - 9), inode)) ownSockets_.push_back(inode);
  }
  std::sort(ownSockets_.begin(), ownSockets_.end());
}

errors::Result<Figures> Sampler::Sample() {
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Figures f;

  // Host processors.
  const std::string statPath = root_ + "/stat";
  double hostTotal = 0;
  double hostIdle = 0;
  int cpus = 0;
  bool total = false;
  auto stat = EachLine(statPath, carry_, [&](std::string_view line) {
    if (!line.starts_with("cpu")) return true;
    const auto fl = Fields<9>(line);
    if (fl.at[0] != "cpu") {
      ++cpus;
      return true;
    }
    // user nice system idle iowait irq softirq steal (guest time is inside user already)
    if (fl.count < 9) return false;
    for (std::size_t i = 1; i <= 8; ++i) {
      double v = 0;
      if (!ParseNumber(fl.at[i], v)) return false;
      hostTotal += v;
      if (i == 4 || i == 5) hostIdle += v;
    }
    total = true;
    return true;
  });
  if (!stat) return std::unexpected(stat.error());
  if (!total || cpus == 0 || hostTotal == 0) return std::unexpected(Malformed(statPath));

  const std::string uptimePath = root_ + "/uptime";
  auto uptimeLine = FirstLine(uptimePath, carry_, line_);
  if (!uptimeLine) return std::unexpected(uptimeLine.error());
  double uptime = 0;
  if (const auto fl = Fields<1>(*uptimeLine); fl.count == 0 || !ParseNumber(fl.at[0], uptime)) {
    return std::unexpected(Malformed(uptimePath));
  }

  // The process: utime and stime are fields 14 and 15, starttime 22, counted after the
  // parenthesised command name, which may itself hold blanks and parentheses.
  const std::string selfStatPath = root_ + "/self/stat";
  auto selfStat = FirstLine(selfStatPath, carry_, line_);
  if (!selfStat) return std::unexpected(selfStat.error());
  const auto close = selfStat->rfind(')');
  if (close == std::string_view::npos) return std::unexpected(Malformed(selfStatPath));
  const auto rest = Fields<20>(selfStat->substr(close + 1));
  double utime = 0, stime = 0, starttime = 0;
  if (rest.count < 20 || !ParseNumber(rest.at[11], utime) || !ParseNumber(rest.at[12], stime) ||
      !ParseNumber(rest.at[19], starttime)) {
    return std::unexpected(Malformed(selfStatPath));
  }
  const double processTicks = utime + stime;

  if (auto r = KiBFields(root_ + "/self/status", carry_, {{"VmRSS", &f.pidRAM}}); !r) {
    return std::unexpected(r.error());
  }

  std::uint64_t available = 0;
  if (auto r = KiBFields(root_ + "/meminfo", carry_,
                         {{"MemTotal", &f.osTotalRAM}, {"MemAvailable", &available}});
      !r) {
    return std::unexpected(r.error());
  }
  f.osRAM = f.osTotalRAM > available ? f.osTotalRAM - available : 0;

  const std::string loadPath = root_ + "/loadavg";
  auto load = FirstLine(loadPath, carry_, line_);
  if (!load) return std::unexpected(load.error());
  if (const auto fl = Fields<1>(*load); fl.count == 0 || !ParseNumber(fl.at[0], f.loadAvg)) {
    return std::unexpected(Malformed(loadPath));
  }

  // Connections: every socket of the tables but the listening ones; the process's own are those
  // whose inode is among its open files.
  ReadSocketInodes();
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    const std::string path = root_ + name;
    if (::access(path.c_str(), R_OK) != 0) continue;  // a host without IPv6 has no tcp6
    bool header = true;
    auto r = EachLine(path, carry_, [&](std::string_view line) {
      if (std::exchange(header, false)) return true;
      const auto fl = Fields<10>(line);
      if (fl.count == 0) return true;
      std::uint64_t inode = 0;
      if (fl.count < 10 || !ParseNumber(fl.at[9], inode)) return false;
      if (fl.at[3] == "0A") return true;  // listening
      ++f.osConns;
      if (inode != 0 && std::binary_search(ownSockets_.begin(), ownSockets_.end(), inode)) {
        ++f.pidConns;
      }
      return true;
    });
    if (!r) return std::unexpected(r.error());
  }

  // Shares since the previous sample; the first one looks back to the start.
  const double sinceUptime = first_ ? starttime / ticksPerSecond : lastUptime_;
  const double wall = uptime - sinceUptime;
  const double sinceProcess = first_ ? 0 : lastProcessTicks_;
  if (wall > 0) {
    f.pidCPU = 100 * (processTicks - sinceProcess) / ticksPerSecond / wall / cpus;
  }
  const double dTotal = hostTotal - (first_ ? 0 : lastHostTotal_);
  const double dIdle = hostIdle - (first_ ? 0 : lastHostIdle_);
  if (dTotal > 0) f.osCPU = 100 * (dTotal - dIdle) / dTotal;

  first_ = false;
  lastUptime_ = uptime;
  lastProcessTicks_ = processTicks;
  lastHostTotal_ = hostTotal;
  lastHostIdle_ = hostIdle;
  return f;
}

}  // namespace procstat
