/*
 * Serves a metrics page behind HTTP basic authentication. One handler gives two answers: an HTML
 * page that draws charts, and the JSON figures its script polls for. A background thread reads the
 * figures once per period, and requests only copy the latest set under a mutex, so polling more
 * often causes no extra reads. Each request passes the gate first, which counts failed sign-ins
 * per client address and writes the refusal itself. Gate and sampler are held by shared pointers
 * to const, so several handlers can share one failure count and one sampling thread.
 */
#include "internal/server/metrics.h"

#include <cstdio>
#include <random>

#include "basekit/logger/logger.h"
#include "platform/ascii/ascii.h"
#include "platform/base64/base64.h"
#include "platform/ctx/ctx.h"
#include "platform/http/status.h"
#include "platform/ratelimit/ratelimit.h"
#include "platform/strfmt/strfmt.h"

namespace server {

namespace {

// The page draws its charts itself and loads nothing from elsewhere. It polls with
// XMLHttpRequest rather than fetch, which refuses to run on a page opened with the credentials in
// its URL, as operators often open it.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%s</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style nonce="%s">
body{margin:0;padding:24px;font:14px/1.4 system-ui,sans-serif;background:#f6f7f9;color:#1d2330}
h1{font-size:20px;margin:0 0 16px}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(320px,1fr));gap:16px}
.card{background:#fff;border:1px solid #dde1e7;border-radius:6px;padding:12px 16px}
.card h2{font-size:13px;font-weight:600;margin:0 0 4px;color:#50586a;text-transform:uppercase}
.now{font-size:18px;margin-bottom:8px}.now span{margin-right:16px}
.a{color:#2f6fdf}.b{color:#d9822b}
canvas{width:100%%;height:140px;display:block}
#status{margin-top:12px;color:#8a91a0;font-size:12px}
</style>
</head>
<body>
<h1>%s</h1>
<div class="grid">
<div class="card"><h2>CPU, %%</h2><div class="now"><span class="a" id="cpu-a">-</span><span class="b" id="cpu-b">-</span></div><canvas id="cpu"></canvas></div>
<div class="card"><h2>Memory, MiB</h2><div class="now"><span class="a" id="ram-a">-</span><span class="b" id="ram-b">-</span></div><canvas id="ram"></canvas></div>
<div class="card"><h2>Load average, 1 min</h2><div class="now"><span class="b" id="load-b">-</span></div><canvas id="load"></canvas></div>
<div class="card"><h2>TCP connections</h2><div class="now"><span class="a" id="conns-a">-</span><span class="b" id="conns-b">-</span></div><canvas id="conns"></canvas></div>
</div>
<div id="status">process in blue, host in orange; refreshed every 3 seconds</div>
<script nonce="%s">
(function () {
  "use strict";
  var keep = 100, series = {cpu: [[], []], ram: [[], []], load: [[], []], conns: [[], []]};
  var colors = ["#2f6fdf", "#d9822b"];
  function push(name, a, b) {
    var s = series[name];
    s[0].push(a); s[1].push(b);
    if (s[0].length > keep) { s[0].shift(); s[1].shift(); }
  }
  function draw(name) {
    var canvas = document.getElementById(name), ratio = window.devicePixelRatio || 1;
    var w = canvas.clientWidth, h = canvas.clientHeight;
    canvas.width = w * ratio; canvas.height = h * ratio;
    var g = canvas.getContext("2d");
    g.scale(ratio, ratio);
    var s = series[name], max = 0;
    s.forEach(function (line) { line.forEach(function (v) { if (v !== null && v > max) max = v; }); });
    max = max > 0 ? max * 1.15 : 1;
    g.strokeStyle = "#e5e8ee"; g.lineWidth = 1; g.fillStyle = "#8a91a0"; g.font = "11px sans-serif";
    for (var i = 0; i <= 4; i++) {
      var y = Math.round(h - 14 - (h - 24) * i / 4) + 0.5;
      g.beginPath(); g.moveTo(40, y); g.lineTo(w, y); g.stroke();
      var label = max * i / 4;
      g.fillText(label >= 100 ? label.toFixed(0) : label.toFixed(label >= 10 ? 1 : 2), 0, y + 4);
    }
    s.forEach(function (line, k) {
      g.strokeStyle = colors[k]; g.lineWidth = 2; g.beginPath();
      var started = false;
      line.forEach(function (v, j) {
        if (v === null) return;
        var x = 40 + (w - 40) * j / (keep - 1), y = h - 14 - (h - 24) * v / max;
        if (started) { g.lineTo(x, y); } else { g.moveTo(x, y); started = true; }
      });
      g.stroke();
    });
  }
  function text(id, v) { var e = document.getElementById(id); if (e) e.textContent = v; }
  function mib(bytes) { return bytes / 1048576; }
  function update(m) {
    push("cpu", m.pid.cpu, m.os.cpu);
    push("ram", mib(m.pid.ram), mib(m.os.ram));
    push("load", null, m.os.load_avg);
    push("conns", m.pid.conns, m.os.conns);
    text("cpu-a", m.pid.cpu.toFixed(1)); text("cpu-b", m.os.cpu.toFixed(1));
    text("ram-a", mib(m.pid.ram).toFixed(1));
    text("ram-b", mib(m.os.ram).toFixed(0) + " / " + mib(m.os.total_ram).toFixed(0));
    text("load-b", m.os.load_avg.toFixed(2));
    text("conns-a", m.pid.conns); text("conns-b", m.os.conns);
    Object.keys(series).forEach(draw);
  }
  function poll() {
    var xhr = new XMLHttpRequest();
    xhr.open("GET", window.location.pathname + "?t=" + Date.now());
    xhr.setRequestHeader("Accept", "application/json");
    xhr.timeout = 10000;
    xhr.onload = function () {
      if (xhr.status !== 200) { text("status", "refresh failed: status " + xhr.status); return; }
      try { update(JSON.parse(xhr.responseText)); } catch (e) { text("status", "refresh failed: " + e.message); return; }
      text("status", "updated " + new Date().toLocaleTimeString());
    };
    xhr.onerror = xhr.ontimeout = function () { text("status", "refresh failed: no answer"); };
    xhr.send();
  }
  poll();
  setInterval(poll, 3000);
  window.addEventListener("resize", function () { Object.keys(series).forEach(draw); });
})();
</script>
</body>
</html>
)html";

// 16 bytes from the system's random source, base64url-encoded.
std::string NewNonce() {
  // Four 32-bit words make up the 16 bytes; the cast fixes the width of a word whatever the size
  // of unsigned int. Byte order does not matter for random data.
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const auto word = static_cast<std::uint32_t>(rd());
    bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  return base64::EncodeURL(bytes);
}

}  // namespace

// Splits a basic Authorization header into user and password. No space, another scheme, bad base64
// or no colon each give nullopt, and an empty header fails at the missing space.
std::optional<Credentials> ParseBasicAuth(std::string_view header) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!ascii::EqualFold(header.substr(0, space), "basic")) return std::nullopt;
  std::string_view encoded = header.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  const auto decoded = base64::Decode(encoded);
  if (!decoded) return std::nullopt;
  // The first colon separates the two, so a password may contain colons but a user name can't:
  // "u:p:q" gives user "u" and password "p:q".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Unequal lengths return at once. For equal lengths every byte is read, so the time taken does not
// depend on where the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once the result is settled.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // XOR gives zero only for equal bytes and OR keeps every bit once set: 'a' against 'b' leaves
    // 3, and no later byte can clear it.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

MetricsSampler::MetricsSampler(std::chrono::nanoseconds period) {
  // The first sample is taken here, so the page never shows figures that were never read.
  auto sampler = std::make_unique<procstat::Sampler>();
  // No lock is needed yet, because the thread that shares latest_ starts only below.
  if (auto f = sampler->Sample()) latest_ = *f;
  // The sampler moves into the thread's closure, so from here on only that thread uses it. Run
  // works on this object's members, so the object must stay at its address while the thread runs.
  thread_ = std::jthread([this, period, s = std::move(sampler)](const std::stop_token& stop) {
    Run(stop, period, *s);
  });
}

// The jthread member requests a stop and joins when it is destroyed, and the stop wakes the wait
// in Run, so destruction does not sit out the rest of a period. Run uses mu_, wake_ and latest_
// until the join, so thread_ has to be destroyed before them.
MetricsSampler::~MetricsSampler() = default;

// Returns a copy made under the lock, so a caller never sees a half-written set of figures.
procstat::Figures MetricsSampler::Latest() const {
  const std::lock_guard lock(mu_);
  return latest_;
}

// Samples once per period until a stop is requested. period has to be positive, as a zero wait
// returns at once and the loop would sample without pause.
void MetricsSampler::Run(const std::stop_token& stop, std::chrono::nanoseconds period,
                         procstat::Sampler& sampler) {
  std::unique_lock lock(mu_);
  // The predicate is constantly false, so a spurious wake-up does not shorten the period, and
  // wait_for returns false both on timeout and on stop. The separate stop_requested test is what
  // ends the loop.
  while (!wake_.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
    // The lock is given up while the figures are read, so Latest does not wait for a slow sample.
    lock.unlock();
    auto f = sampler.Sample();  // a failed read keeps the previous figures
    lock.lock();
    if (f) latest_ = *f;
  }
}

// The keys and their nesting are what update() in the page's script reads, such as m.os.total_ram,
// so a name changed here has to change there too. Memory goes out in bytes and the script divides
// by 1048576: 2097152 shows as 2.0 for the process.
std::string MetricsJSON(const procstat::Figures& f) {
  std::string out = R"({"pid":{"cpu":)";
  strfmt::AppendNumber(out, f.pidCPU);
  out += R"(,"ram":)";
  strfmt::AppendNumber(out, f.pidRAM);
  out += R"(,"conns":)";
  strfmt::AppendNumber(out, f.pidConns);
  out += R"(},"os":{"cpu":)";
  strfmt::AppendNumber(out, f.osCPU);
  out += R"(,"ram":)";
  strfmt::AppendNumber(out, f.osRAM);
  out += R"(,"total_ram":)";
  strfmt::AppendNumber(out, f.osTotalRAM);
  out += R"(,"load_avg":)";
  strfmt::AppendNumber(out, f.loadAvg);
  out += R"(,"conns":)";
  strfmt::AppendNumber(out, f.osConns);
  out += "}}";
  return out;
}

MetricsGate::MetricsGate(std::string user, std::string password, AuthFailureLimit limit)
    : user_(std::move(user)),
      password_(std::move(password)),
      locked_(user_.empty() || password_.empty()),
      refused_(limit.refused) {
  if (locked_) {
    constexpr std::string_view kWarning =
        "metrics page locked: BASIC_AUTH_USER and BASIC_AUTH_PASSWORD must both be set to open "
        "/metrics";
    basekit::logger::WarnAtStart(kWarning);
  }
  // A maximum of zero or less leaves failures_ null, and Admit then skips the limit altogether.
  if (limit.max > 0) {
    if (!limit.now) {
      clock_ = std::make_shared<ratelimit::SecondClock>();
      // The hook holds a plain pointer; clock_ keeps the clock alive for as long as the gate uses
      // its limiter.
      limit.now = [c = clock_.get()] { return c->Now(); };
    }
    failures_ = std::make_shared<ratelimit::Limiter>(limit.max, limit.window, limit.now);
  }
}

// Returns true when the request may go on; otherwise the answer is already written and the caller
// has only to return. Peek tests the address without counting and Take counts a failure, so
// successful requests neither use up the allowance nor restore it.
bool MetricsGate::Admit(http::Ctx& c) const {
  if (failures_) {
    // Past its failures an address is refused before its credentials are looked at.
    if (const auto d = failures_->Peek(c.ClientIP()); !d.allowed) {
      // The counter is optional and counts only these 429 answers, not the 401 ones below.
      if (refused_) refused_->Inc();
      c.SetHeader("Retry-After", std::to_string(d.reset));
      c.Status(429).SendString("Too Many Requests");
      return false;
    }
  }
  const auto creds = ParseBasicAuth(c.Header("Authorization"));
  // Both comparisons always run, so the answer's timing tells nothing about which failed.
  const bool userOK = creds && ConstantTimeEqual(creds->user, user_);
  const bool passwordOK = creds && ConstantTimeEqual(creds->password, password_);
  // With no user and password configured, empty credentials would compare equal to them; locked_
  // refuses them all the same.
  if (locked_ || !userOK || !passwordOK) {
    // The result is dropped: this request gets its 401 either way, and the count takes effect at
    // the Peek of a later one.
    if (failures_) (void)failures_->Take(c.ClientIP());
    c.Status(401);
    c.SetHeader("WWW-Authenticate", "basic realm=Restricted");
    c.SendString("Unauthorized");
    return false;
  }
  return true;
}

http::Handler NewMetrics(const std::string& appName, std::shared_ptr<const MetricsGate> gate,
                         std::shared_ptr<const MetricsSampler> sampler) {
  return [title = strfmt::Format("%s metrics", appName), gate = std::move(gate),
          sampler = std::move(sampler)](http::Ctx& c) -> errors::Result<> {
    // The gate comes before the method check, so only an admitted client learns that other methods
    // give 405.
    if (!gate->Admit(c)) return {};
    if (c.Method() != "GET") return std::unexpected(http::NewError(405));
    // An exact match on the single value that the page's script sends. A browser opening the page
    // lists several types and gets the HTML.
    if (c.Header("Accept") == "application/json") {
      c.Type("application/json");
      c.Send(MetricsJSON(sampler->Latest()));
      return {};
    }
    // The page's own style and script carry a nonce of this answer; nothing else may run.
    const std::string nonce = NewNonce();
    // default-src 'self' covers the script's polling of its own address and the icon. The nonce
    // here must be the one put into the page below, or the browser blocks the page's style and
    // script.
    c.SetHeader("Content-Security-Policy",
                strfmt::Format("default-src 'self'; script-src 'nonce-%s'; style-src 'nonce-%s'; "
                               "frame-ancestors 'none'",
                               nonce, nonce));
    c.Type("text/html; charset=utf-8");
    // The arguments follow the order of the placeholders in kPage: title, style nonce, heading,
    // script nonce. Since the page is a format string, a literal percent sign in it is written
    // twice, as in the canvas width.
    c.Send(strfmt::Format(kPage, title, nonce, title, nonce));
    return {};
  };
}

// Builds a gate and a sampler of its own, so each call starts another sampling thread and a
// separate failure count; the overload above is the one for sharing them. The three seconds match
// the page's polling interval of 3000 ms.
http::Handler NewMetrics(const std::string& appName, std::string user, std::string password,
                         AuthFailureLimit limit) {
  return NewMetrics(
      appName,
      std::make_shared<const MetricsGate>(std::move(user), std::move(password), std::move(limit)),
      std::make_shared<const MetricsSampler>(std::chrono::seconds(3)));
}

}  // namespace server
