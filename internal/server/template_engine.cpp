/*
 * Renders the HTML pages of the HTTP server through html::Engine. The constructor registers the
 * template functions and then loads the template files. Each function that takes arguments
 * converts them with textArg or intArg and hands them to a plain C++ function; an argument of the
 * wrong kind becomes an error that fails the render. Render checks both template names before it
 * calls the engine, so a missing one gets its own message. A failed load is reported but does not
 * stop construction, so its effect shows later, when a template that was not read is asked for.
 */
#include "internal/server/template_engine.h"

#include <cstdio>
#include <span>
#include <vector>

#include "internal/adapters/functions.h"
#include "internal/templates/functions/functions.h"
#include "platform/html/html.h"
#include "platform/strfmt/strfmt.h"

namespace server {

namespace {

// The path is relative to the working directory of the process, not to the binary: started in
// internal/server, it leads to internal/templates of the same tree.
constexpr std::string_view kDirectory = "./../../internal/templates";
constexpr std::string_view kExtension = ".html";

// A text argument; a missing value is the empty text.
errors::Result<std::string_view> textArg(const html::Args& a, std::size_t i) {
  const value::Value& v = a[i];
  // The view points at text owned by the argument and copies nothing, so callers use it within the
  // same template call.
  if (const auto* s = v.AsString()) return *s;
  // Text already marked as HTML is accepted too, but the mark is lost: the caller gets plain
  // characters.
  if (const auto* h = v.AsHtml()) return h->text;
  if (v.IsNull()) return std::string_view();
  // i counts from zero and the message from one, so a bad a[0] is reported as argument 1.
  return std::unexpected(
      errors::New(strfmt::Format("argument %d is not a string", static_cast<int>(i + 1))));
}

errors::Result<std::int64_t> intArg(const html::Args& a, std::size_t i) {
  const value::Value& v = a[i];
  if (const auto* n = v.AsInt()) return *n;
  // Null counts as zero here, as it counts as empty text in textArg. Text is not parsed, so "2" in
  // quotes is refused.
  if (v.IsNull()) return 0;
  return std::unexpected(
      errors::New(strfmt::Format("argument %d is not an integer", static_cast<int>(i + 1))));
}

// A template function over a function of two texts (trans, link).
html::Function ofTwoTexts(std::string (*fn)(std::string_view, std::string_view)) {
  // The function pointer is captured by value, so the result stays valid after ofTwoTexts returns.
  // Arguments are converted left to right and the first bad one ends the call.
  return [fn](const html::Args& a) -> errors::Result<value::Value> {
    auto first = textArg(a, 0);
    if (!first) return std::unexpected(first.error());
    auto second = textArg(a, 1);
    if (!second) return std::unexpected(second.error());
    return fn(*first, *second);
  };
}

// Nothing changes after construction: Render is const and the factories below hand the object out
// as pointer to const.
class ViewsEngine : public http::Views {
 public:
  ViewsEngine(const ServiceProvider& provider, const std::string& directory)
      : functionsProvider_(adapters::Adapt<functions::ServiceProvider>(provider.ConfigService())) {
    // After the engine's own embed, in this order.
    engine_.AddFunc(
        "now", [](const html::Args&) -> errors::Result<value::Value> { return functions::Now(); });
    engine_.AddFunc("noescape", [](const html::Args& a) -> errors::Result<value::Value> {
      auto s = textArg(a, 0);
      if (!s) return std::unexpected(s.error());
      return functions::NoEscape(*s);
    });
    // Takes any number of arguments; with none, parts stays empty and the result is empty text.
    engine_.AddFunc("concat", [](const html::Args& a) -> errors::Result<value::Value> {
      std::vector<std::string_view> parts;
      parts.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto s = textArg(a, i);
        if (!s) return std::unexpected(s.error());
        parts.push_back(*s);
      }
      return functions::Concat(parts);
    });
    engine_.AddFunc("gridsep", [](const html::Args& a) -> errors::Result<value::Value> {
      auto i = intArg(a, 0);
      if (!i) return std::unexpected(i.error());
      auto n = intArg(a, 1);
      if (!n) return std::unexpected(n.error());
      return functions::GridSep(*i, *n);
    });
    // functions::Version runs once, here, and the callable it returns is kept in the lambda; a
    // template call only invokes that callable. asset below works the same way.
    engine_.AddFunc("version",
                    [v = functions::Version(*functionsProvider_)](
                        const html::Args&) -> errors::Result<value::Value> { return v(); });
    engine_.AddFunc("asset",
                    [f = functions::Asset(*functionsProvider_)](
                        const html::Args& a) -> errors::Result<value::Value> {
                      auto url = textArg(a, 0);
                      if (!url) return std::unexpected(url.error());
                      return f(*url);
                    });
    engine_.AddFunc("trans", ofTwoTexts(functions::Trans));
    engine_.AddFunc("link", ofTwoTexts(functions::Link));
    // Loading comes last, when all functions are registered. The error is printed and not thrown,
    // so the constructor still completes.
    if (auto r = engine_.LoadDir(directory, kExtension); !r) {
      std::fprintf(stderr, "failed to load views: %s\n", r.error().Message().c_str());
      std::fflush(stderr);
    }
  }

  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view layout) const override {
    // The name is checked before the layout, so when both are missing the message is about the
    // name.
    if (!engine_.Has(name)) {
      return std::unexpected(
          errors::New(strfmt::Format("render: template %s does not exist", name)));
    }
    // An empty layout means the template is rendered on its own, so it is not looked up.
    if (!layout.empty() && !engine_.Has(layout)) {
      return std::unexpected(
          errors::New(strfmt::Format("render: LayoutName %s does not exist", layout)));
    }
    if (auto r = engine_.Render(out, name, data, layout); !r) {
      return std::unexpected(errors::Wrap("failed to render", r.error()));
    }
    return {};
  }

 private:
  // Declared before engine_, so it is ready when the constructor body builds version and asset
  // from it, and it is destroyed after the engine that holds them.
  std::shared_ptr<const functions::ServiceProvider> functionsProvider_;
  html::Engine engine_;
};

}  // namespace

// The pointer returned is not null even after a failed load; at worst the engine has no templates.
std::shared_ptr<const http::Views> newViewsEngine(const ServiceProvider& provider,
                                                  const std::string& directory) {
  return std::make_shared<const ViewsEngine>(provider, directory);
}

std::shared_ptr<const http::Views> getViewsEngine(const ServiceProvider& provider) {
  return newViewsEngine(provider, std::string(kDirectory));
}

}  // namespace server
