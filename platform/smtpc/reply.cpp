#include "platform/smtpc/reply.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace smtpc::detail {

std::expected<bool, errors::Error> AddReplyLine(Reply& reply, std::string_view l) {
  if (l.size() < 3 ||
      !std::all_of(l.begin(), l.begin() + 3, [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
    return std::unexpected(errors::New("short or malformed response: " + std::string(l)));
  }
  const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  const bool first = reply.lines == 0;
  if (!first && code != reply.code) {
    return std::unexpected(errors::New("inconsistent codes in response: " + std::string(l)));
  }
  if (!first) reply.text += '\n';
  reply.code = code;
  ++reply.lines;
  if (l.size() > 4) reply.text += l.substr(4);
  return l.size() == 3 || l[3] == ' ';
}

std::expected<void, errors::Error> CheckCode(const Reply& reply, int expect) {
  const int c = reply.code;
  const bool mismatch = (expect >= 1 && expect < 10 && c / 100 != expect) ||
                        (expect >= 10 && expect < 100 && c / 10 != expect) ||
                        (expect >= 100 && c != expect);
  if (mismatch) {
    char code[8];
    std::snprintf(code, sizeof code, "%03d ", c);
    return std::unexpected(errors::New(code + reply.text));
  }
  return {};
}

std::map<std::string, std::string> Extensions(std::string_view text) {
  std::map<std::string, std::string> ext;
  bool first = true;
  while (!text.empty() || first) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!first) {
      const auto sp = line.find(' ');
      std::string key(line.substr(0, sp));
      for (char& ch : key) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      ext[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
    first = false;
  }
  return ext;
}

std::vector<std::string> AuthMechanisms(const std::map<std::string, std::string>& extensions) {
  std::vector<std::string> mechs;
  if (const auto a = extensions.find("AUTH"); a != extensions.end()) {
    std::string_view list = a->second;
    while (!list.empty()) {
      const auto sp = list.find(' ');
      mechs.emplace_back(list.substr(0, sp));
      list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
    }
  }
  return mechs;
}

std::expected<std::string, errors::Error> Unbase64(std::string_view in) {
  auto bad = [] { return std::unexpected(errors::New("illegal base64 data in server challenge")); };
  if (in.size() % 4 != 0) return bad();
  std::string out(3 * in.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts padding as data.
  std::size_t size = static_cast<std::size_t>(n);
  if (in.ends_with("==")) {
    size -= 2;
  } else if (in.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

}  // namespace smtpc::detail
