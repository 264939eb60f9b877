// Rendering cost of a typical page: a frame, a list of transactions with an include per
// row, loop variables, filters and escaping.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "common/files.h"
#include "web/template.h"

namespace fs = std::filesystem;
using namespace qv::web;

namespace {

struct Site {
    fs::path dir;
    std::unique_ptr<FileLoader> loader;
    Json txs = Json::array();

    Site() {
        char tmpl[] = "/tmp/qv-bench-template-XXXXXX";
        dir = ::mkdtemp(tmpl);
        write("base.html",
              "<html><head><title>{% block title %}Quarvel{% endblock %}</title></head>\n"
              "<body><nav>{% for item in menu %}<a class=\"{{ handler.active_if(item.url) }}\" "
              "href=\"{{ item.url }}\">{{ item.label }}</a>{% endfor %}</nav>\n"
              "{% block body %}{% endblock %}</body></html>");
        write("row.html",
              "<tr class=\"{{ 'odd' if loop.index % 2 else 'even' }}\"><td>{{ tx.txid }}</td>"
              "<td>{{ tx.sender|e }}</td><td>{{ '%.8f'|format(tx.amount) }}</td>"
              "<td>{{ tx.openfield|default('')|trim }}</td></tr>");
        write("page.html",
              "{% extends 'base.html' %}{% block title %}{{ super() }} - Transactions{% endblock %}"
              "{% block body %}<table>{% for tx in txs %}{% include 'row.html' %}{% else %}<tr>none</tr>"
              "{% endfor %}</table><script>var data = {{ txs[0]|tojson }};</script>{% endblock %}");
        loader = std::make_unique<FileLoader>(dir);
        for (int i = 0; i < 100; ++i) {
            txs.push_back({{"txid", "a1b2c3d4e5f6" + std::to_string(i)},
                           {"sender", "<QVL1sender" + std::to_string(i) + ">"},
                           {"amount", i * 0.125},
                           {"openfield", "  memo " + std::to_string(i) + "  "}});
        }
    }
    ~Site() { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
};

Context globals(const Json& txs) {
    Json menu = Json::array();
    for (const char* url : {"/", "/send", "/receive", "/wallet", "/network"}) {
        menu.push_back({{"url", url}, {"label", url}});
    }
    return Context{{"menu", menu},
                   {"txs", txs},
                   {"handler", Value::object({{"active_if", Value::function([](const Args& a) {
                                                  return Value(*a.get(0)->string() == "/send" ? "active" : "");
                                              })}})}};
}

void BM_RenderTransactionsPage(benchmark::State& state) {
    Site site;
    const Context shared = globals(site.txs);
    const auto page = site.loader->load("page.html");
    for (auto _ : state) {
        const Context request({{"title", "Transactions"}}, &shared);
        benchmark::DoNotOptimize(page->render(request));
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RenderTransactionsPage);

void BM_CompilePage(benchmark::State& state) {
    Site site;
    const std::string source = qv::read_file(site.dir / "base.html") + qv::read_file(site.dir / "row.html");
    for (auto _ : state) benchmark::DoNotOptimize(Template("page.html", source));
}
BENCHMARK(BM_CompilePage);

}  // namespace
