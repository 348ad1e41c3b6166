#include "platform/procstat/procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace procstat {

namespace {

std::expected<std::string, errors::Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::New("can't read " + path));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

errors::Error Malformed(const std::string& path) { return errors::New("malformed " + path); }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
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

// The value in kB of a "Name:   123 kB" line, in bytes.
bool KiBField(std::string_view text, std::string_view name, std::uint64_t& out) {
  for (const auto line : Lines(text)) {
    const auto f = Fields(line);
    if (f.size() >= 2 && f[0].size() == name.size() + 1 && f[0].starts_with(name) &&
        f[0].back() == ':') {
      if (!ParseNumber(f[1], out)) return false;
      out *= 1024;
      return true;
    }
  }
  return false;
}

struct TcpTables {
  std::uint64_t connections = 0;
  std::unordered_set<std::uint64_t> inodes;  // of the connections
};

std::expected<TcpTables, errors::Error> ReadTcp(const std::string& root) {
  TcpTables t;
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    const std::string path = root + name;
    auto text = ReadFile(path);
    if (!text) continue;  // a host without IPv6 has no tcp6
    const auto lines = Lines(*text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto f = Fields(lines[i]);
      if (f.empty()) continue;
      std::uint64_t inode = 0;
      if (f.size() < 10 || !ParseNumber(f[9], inode)) return std::unexpected(Malformed(path));
      if (f[3] == "0A") continue;  // listening
      ++t.connections;
      if (inode != 0) t.inodes.insert(inode);
    }
  }
  return t;
}

// The socket inodes of the process's open files.
std::vector<std::uint64_t> SocketInodes(const std::string& fdDir) {
  std::vector<std::uint64_t> out;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, target, sizeof target);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    if (ParseNumber(link.substr(8, link.size() - 9), inode)) out.push_back(inode);
  }
  return out;
}

}  // namespace

Sampler::Sampler(std::string root) : root_(std::move(root)) {}

std::expected<Figures, errors::Error> Sampler::Sample() {
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Figures f;

  // Host processors.
  const std::string statPath = root_ + "/stat";
  auto stat = ReadFile(statPath);
  if (!stat) return std::unexpected(stat.error());
  double hostTotal = 0;
  double hostIdle = 0;
  int cpus = 0;
  for (const auto line : Lines(*stat)) {
    const auto fl = Fields(line);
    if (fl.empty() || !fl[0].starts_with("cpu")) continue;
    if (fl[0] != "cpu") {
      ++cpus;
      continue;
    }
    // user nice system idle iowait irq softirq steal (guest time is inside user already)
    if (fl.size() < 9) return std::unexpected(Malformed(statPath));
    for (std::size_t i = 1; i <= 8; ++i) {
      double v = 0;
      if (!ParseNumber(fl[i], v)) return std::unexpected(Malformed(statPath));
      hostTotal += v;
      if (i == 4 || i == 5) hostIdle += v;
    }
  }
  if (cpus == 0 || hostTotal == 0) return std::unexpected(Malformed(statPath));

  const std::string uptimePath = root_ + "/uptime";
  auto uptimeText = ReadFile(uptimePath);
  if (!uptimeText) return std::unexpected(uptimeText.error());
  double uptime = 0;
  if (const auto fl = Fields(Lines(*uptimeText).at(0)); fl.empty() || !ParseNumber(fl[0], uptime)) {
    return std::unexpected(Malformed(uptimePath));
  }

  // The process: utime and stime are fields 14 and 15, starttime 22, counted after the
  // parenthesised command name, which may itself hold blanks and parentheses.
  const std::string selfStatPath = root_ + "/self/stat";
  auto selfStat = ReadFile(selfStatPath);
  if (!selfStat) return std::unexpected(selfStat.error());
  const auto close = selfStat->rfind(')');
  if (close == std::string::npos) return std::unexpected(Malformed(selfStatPath));
  const auto rest = Fields(std::string_view(*selfStat).substr(close + 1));
  double utime = 0, stime = 0, starttime = 0;
  if (rest.size() < 20 || !ParseNumber(rest[11], utime) || !ParseNumber(rest[12], stime) ||
      !ParseNumber(rest[19], starttime)) {
    return std::unexpected(Malformed(selfStatPath));
  }
  const double processTicks = utime + stime;

  const std::string statusPath = root_ + "/self/status";
  auto status = ReadFile(statusPath);
  if (!status) return std::unexpected(status.error());
  if (!KiBField(*status, "VmRSS", f.pidRAM)) return std::unexpected(Malformed(statusPath));

  const std::string meminfoPath = root_ + "/meminfo";
  auto meminfo = ReadFile(meminfoPath);
  if (!meminfo) return std::unexpected(meminfo.error());
  std::uint64_t available = 0;
  if (!KiBField(*meminfo, "MemTotal", f.osTotalRAM) ||
      !KiBField(*meminfo, "MemAvailable", available)) {
    return std::unexpected(Malformed(meminfoPath));
  }
  f.osRAM = f.osTotalRAM > available ? f.osTotalRAM - available : 0;

  const std::string loadPath = root_ + "/loadavg";
  auto load = ReadFile(loadPath);
  if (!load) return std::unexpected(load.error());
  if (const auto fl = Fields(*load); fl.empty() || !ParseNumber(fl[0], f.loadAvg)) {
    return std::unexpected(Malformed(loadPath));
  }

  auto tcp = ReadTcp(root_);
  if (!tcp) return std::unexpected(tcp.error());
  f.osConns = tcp->connections;
  for (const auto inode : SocketInodes(root_ + "/self/fd")) {
    f.pidConns += tcp->inodes.contains(inode) ? 1 : 0;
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
