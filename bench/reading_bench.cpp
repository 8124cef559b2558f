// Showing received HTML: SafeHtml (parse, inline the document's style sheet,
// sanitise, write) beside its floor, gumbo's parse and our tree written out
// with no policy and no inlining. Bodies: a 1 MiB newsletter with and without
// its 400-rule sheet, and the worst cases, 50k nested elements and 5k rules
// over 20k elements (whose inlining stops at the selector budget).
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "lib/html/document.h"
#include "lib/html/sanitizer.h"
#include "models/reading/message_text.h"

namespace {

std::string Newsletter(bool styled) {
  std::string sheet = "<style>";
  for (int i = 0; i < 400; ++i)
    sheet += ".c" + std::to_string(i) + " { color: #" + std::to_string(100000 + i) + "; padding: " +
             std::to_string(i % 9) + "px }\n";
  sheet += "td p + p { margin: 0 } table.wrap > tbody > tr:nth-child(odd) td { background-color: #eee }</style>";
  std::string body = "<table class=\"wrap\" width=\"600\">";
  for (int i = 0; body.size() < (1u << 20); ++i)
    body += "<tr><td class=\"c" + std::to_string(i % 400) + "\"><p>Item " + std::to_string(i) +
            " &amp; more&nbsp;text</p><p><a href=\"https://example.com/" + std::to_string(i) +
            "\">link</a> <img src=\"https://example.com/i.png\" width=\"20\"></p></td></tr>";
  body += "</table>";
  return styled ? "<html><head>" + sheet + "</head><body>" + body + "</body></html>" : body;
}

std::string Nested() {
  std::string s;
  for (int i = 0; i < 50000; ++i) s += "<div>";
  return s + "deep";
}

std::string ManyRules() {
  std::string s = "<style>";
  for (int i = 0; i < 5000; ++i) s += "div .x" + std::to_string(i) + " span { color: red }\n";
  s += "</style>";
  for (int i = 0; i < 20000; ++i) s += "<div class=\"x" + std::to_string(i % 5000) + "\"><span>t</span></div>";
  return s;
}

// Our tree written out whole: the cost of parsing and writing alone.
size_t WriteAll(const lib::html::Document& doc) {
  std::string out;
  std::vector<std::pair<uint32_t, bool>> stack{{0, false}};
  while (!stack.empty()) {
    auto [i, closing] = stack.back();
    stack.pop_back();
    const lib::html::Node& n = doc.nodes[i];
    if (closing) {
      out += "</" + n.name + ">";
      continue;
    }
    if (n.kind == lib::html::Node::Kind::Text) {
      out += n.text;
      continue;
    }
    if (n.kind == lib::html::Node::Kind::Element) {
      out += "<" + n.name;
      for (const auto& [k, v] : n.attrs) out += " " + k + "=\"" + v + "\"";
      out += ">";
      stack.emplace_back(i, true);
    }
    for (size_t c = n.children.size(); c > 0; --c) stack.emplace_back(n.children[c - 1], false);
  }
  return out.size();
}

void Ours(benchmark::State& state, const std::string* html) {
  for (auto _ : state) benchmark::DoNotOptimize(models::SafeHtml(*html).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html->size()));
}

void Floor(benchmark::State& state, const std::string* html) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteAll(lib::html::Parse(*html)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html->size()));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string styled = Newsletter(true), plain = Newsletter(false), nested = Nested(),
                           rules = ManyRules();
  const std::pair<const char*, const std::string*> cases[] = {
      {"Newsletter1MiB", &plain}, {"Newsletter1MiBStyled", &styled}, {"Nested50k", &nested}, {"Rules5kElements20k", &rules}};
  for (const auto& [name, html] : cases) {
    benchmark::RegisterBenchmark((std::string(name) + "/ours").c_str(), Ours, html)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(name) + "/floor").c_str(), Floor, html)->Unit(benchmark::kMillisecond);
  }
  const int rc = bench_support::Run(argc, argv);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB (largest input %.1f MiB)\n", usage.ru_maxrss / 1024.0, styled.size() / 1048576.0);
  return rc;
}
