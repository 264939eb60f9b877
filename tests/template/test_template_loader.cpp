// Templates in files: inheritance, includes, name resolution, the cache, and a loader with
// two roots of the kind the crystals' pages use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "common/json.h"
#include "web/template.h"

namespace fs = std::filesystem;
using namespace qv::web;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qv-template-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }

    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((path / name).parent_path());
        std::ofstream(path / name, std::ios::binary) << text;
    }
};

std::string error_of(Loader& loader, const std::string& name, const Context& ctx = {}) {
    try {
        loader.load(name)->render(ctx);
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(TemplateInheritance, BlocksOverrideAcrossLevelsWithSuper) {
    TempDir dir;
    dir.write("base.html",
              "<title>{% block title %}<b>Q</b>{% endblock %}</title>\n"
              "<nav>{{ active }}</nav>{% block body %}{% endblock %}");
    dir.write("layout.html",
              "{% extends 'base.html' %}ignored text\n"
              "{% block title %}{{ super() }} - L{% endblock %}"
              "{% block body %}<main>{% block content %}none{% endblock %}</main>{% endblock %}");
    dir.write("page.html",
              "{% extends 'layout.html' %}\n"
              "{% set active = 'send' %}\n"
              "{% block title %}{{ super() }} - {{ who }}{% endblock %}\n"
              "{% block content %}{% for x in [1, 2] %}<p>{{ x }} {{ super() }}</p>{% endfor %}{% endblock %}\n");
    FileLoader loader(dir.path);
    const Context ctx{{"who", "<P>"}};
    // the child's assignments outside blocks are seen by its parents; block bodies see loop vars
    EXPECT_EQ(loader.load("page.html")->render(ctx),
              "<title><b>Q</b> - L - &lt;P&gt;</title>\n<nav>send</nav><main><p>1 none</p><p>2 none</p></main>");
    EXPECT_EQ(loader.load("layout.html")->render(ctx), "<title><b>Q</b> - L</title>\n<nav></nav><main>none</main>");

    // a block inside a loop may be replaced by one that reads the loop variable
    dir.write("rows.html", "{% for x in ['a', 'b'] %}{% block row %}{{ x }}{% endblock %}{% endfor %}");
    dir.write("numbered.html", "{% extends 'rows.html' %}{% block row %}{{ loop.index }}{{ super() }}{% endblock %}");
    EXPECT_EQ(loader.load("numbered.html")->render({}), "1a2b");
}

TEST(TemplateInheritance, ErrorsNameTheTemplateWhoseCodeFailed) {
    TempDir dir;
    dir.write("base.html", "a\n{% block body %}{% endblock %}");
    dir.write("page.html", "{% extends 'base.html' %}\n{% block body %}\n{{ 1 // 0 }}{% endblock %}");
    dir.write("top.html", "{{ super() }}{% block b %}{{ super() }}{% endblock %}");
    dir.write("loop1.html", "{% extends 'loop2.html' %}");
    dir.write("loop2.html", "\n{% extends 'loop1.html' %}");
    dir.write("orphan.html", "{% extends 'nope.html' %}");
    FileLoader loader(dir.path);
    EXPECT_EQ(error_of(loader, "page.html"), "page.html:3: division by zero");
    EXPECT_EQ(error_of(loader, "top.html"), "top.html:1: 'super' is undefined");
    EXPECT_EQ(error_of(loader, "loop1.html"), "loop2.html:2: extends cycle: loop1.html -> loop2.html -> loop1.html");
    EXPECT_THAT(error_of(loader, "orphan.html"), StartsWith("orphan.html:1: template 'nope.html' not found"));
}

TEST(TemplateInclude, ResolvesNamesRelativeToTheIncludingTemplate) {
    TempDir dir;
    dir.write("top.html", "top");
    dir.write("base.html", "[{% block body %}{% endblock %}]");
    dir.write("crystal/part.html", "part:{{ x }}{% set leaked = 1 %}");
    dir.write("crystal/sub/deep.html", "deep+{% include '../part.html' %}");
    dir.write("crystal/page.html",
              "{% extends '/base.html' %}{% block body %}"
              "{% for x in [1, 2] %}{% include 'part.html' %},{% endfor %}"
              "{% include 'sub/deep.html' %},{% include '/top.html' %},{% include '../top.html' %}"
              "{{ leaked is defined }}{% endblock %}");
    FileLoader loader(dir.path);
    // the block runs inside base.html, yet its includes are relative to crystal/page.html;
    // includes see the loop variable, and their assignments stay inside them
    EXPECT_EQ(loader.load("crystal/page.html")->render({}), "[part:1,part:2,deep+part:,top,topFalse]");
    EXPECT_EQ(loader.load("part.html", "crystal/page.html"), loader.load("crystal/part.html"));

    // an included template may read the loop variable that its includer never names
    dir.write("index.html", "{{ loop.index }}");
    dir.write("list.html", "{% for x in [5, 6] %}{% include 'index.html' %}{% endfor %}");
    EXPECT_EQ(loader.load("list.html")->render({}), "12");
}

TEST(TemplateInclude, RefusesCyclesMissingFilesAndNamesOutsideTheRoot) {
    TempDir dir;
    dir.write("secret.html", "secret");
    dir.write("root/a.html", "{% include 'b.html' %}");
    dir.write("root/b.html", "{% if true %}\n{% include 'a.html' %}{% endif %}");
    dir.write("root/self.html", "{% include 'self.html' %}");
    dir.write("root/missing.html", "\n\n{% include 'nope.html' %}");
    dir.write("root/escape.html", "{% include '../secret.html' %}");
    dir.write("root/bad.html", "ok\n{{ 1 +* 2 }}");
    dir.write("root/uses_bad.html", "{% include 'bad.html' %}");
    FileLoader loader(dir.path / "root");
    EXPECT_EQ(error_of(loader, "a.html"), "b.html:2: include cycle: a.html -> b.html -> a.html");
    EXPECT_EQ(error_of(loader, "self.html"), "self.html:1: include cycle: self.html -> self.html");
    EXPECT_THAT(error_of(loader, "missing.html"), StartsWith("missing.html:3: template 'nope.html' not found"));
    EXPECT_EQ(error_of(loader, "escape.html"),
              "escape.html:1: template '../secret.html' is outside the template folder");
    EXPECT_EQ(error_of(loader, "uses_bad.html"), "bad.html:2: expected an expression, got '*'");
    EXPECT_THROW(loader.load("../secret.html"), TemplateNotFound);
    EXPECT_THROW(loader.load("x/../../secret.html"), TemplateNotFound);
    EXPECT_THROW(loader.load(std::string("a.html") + '\0' + "/../../secret.html"), TemplateNotFound);
    // a file that is not a template: the folder itself
    EXPECT_THROW(loader.load("/"), TemplateNotFound);
}

TEST(TemplateInclude, DeepButFiniteChainsStopAtTheDepthLimit) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
        dir.write(std::to_string(i) + ".html", "{% include '" + std::to_string(i + 1) + ".html' %}");
    }
    dir.write("40.html", "end");
    FileLoader loader(dir.path);
    EXPECT_THAT(error_of(loader, "0.html"), HasSubstr("more than 16 templates included or extended"));
    EXPECT_EQ(loader.load("30.html")->render({}), "end");
}

TEST(TemplateLoader, CachesCompiledTemplatesAndReloadsChangedFilesOnRequest) {
    TempDir dir;
    dir.write("page.html", "v1 {% include 'part.html' %}");
    dir.write("part.html", "p1");
    FileLoader cached(dir.path);
    FileLoader reloading(dir.path, {.auto_reload = true});
    const auto first = cached.load("page.html");
    EXPECT_EQ(cached.load("page.html"), first);
    EXPECT_EQ(first->render({}), "v1 p1");
    EXPECT_EQ(reloading.load("page.html")->render({}), "v1 p1");

    // rewrite both files and move their times on, so the change is seen whatever the
    // resolution of the file system's clock
    dir.write("page.html", "v2 {% include 'part.html' %}");
    dir.write("part.html", "p2");
    for (const char* name : {"page.html", "part.html"}) {
        fs::last_write_time(dir.path / name, fs::last_write_time(dir.path / name) + std::chrono::seconds(2));
    }
    EXPECT_EQ(cached.load("page.html"), first);
    EXPECT_EQ(cached.load("page.html")->render({}), "v1 p1");
    EXPECT_EQ(reloading.load("page.html")->render({}), "v2 p2");
    const auto reloaded = reloading.load("page.html");
    EXPECT_EQ(reloading.load("page.html"), reloaded);  // unchanged since: served from the cache

    fs::remove(dir.path / "page.html");
    EXPECT_THROW(reloading.load("page.html"), TemplateNotFound);
}

TEST(TemplateLoader, OneTemplateRendersInManyThreads) {
    TempDir dir;
    dir.write("row.html", "<li>{{ tx.id }}:{{ tx.amount|round(2) }}</li>");
    dir.write("list.html", "<ul>{% for tx in txs %}{% include 'row.html' %}{% endfor %}</ul>");
    FileLoader loader(dir.path);
    Json txs = Json::array();
    std::string expected = "<ul>";
    for (int i = 0; i < 50; ++i) {
        txs.push_back({{"id", i}, {"amount", i * 1.5}});
        expected += "<li>" + std::to_string(i) + ":" + qv::float_repr(i * 1.5) + "</li>";
    }
    expected += "</ul>";
    const Context shared{{"txs", txs}};
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) result = loader.load("list.html")->render(Context(&shared));
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

namespace {

// Two roots, as a crystal's pages need: the theme's frame and message page come from the
// theme's folder, every other name from the crystal's own folder. The root that a name
// resolves against is passed from resolve_path to create_template in `current_`; the loader's
// lock covers both within one load.
class TwoRootLoader : public FileLoader {
public:
    TwoRootLoader(const fs::path& root, const fs::path& fallback) : FileLoader(root), fallback_(fallback) {}

protected:
    std::string resolve_path(const std::string& name, const std::string& parent) override {
        const bool theme = name == "base.html" || name == "base_ro.html" || name == "message.html";
        current_ = theme ? fallback_ : root();
        return resolve_relative(current_, name, parent);
    }

    std::shared_ptr<const Template> create_template(const std::string& resolved) override {
        return Template::from_file(file_under(current_, resolved), resolved, this);
    }

private:
    fs::path fallback_;
    fs::path current_;
};

}  // namespace

TEST(TemplateLoader, SubclassResolvesThemeNamesAgainstASecondRoot) {
    TempDir dir;
    dir.write("theme/base.html", "<theme>{% include 'menu.html' %}|{% block body %}{% endblock %}</theme>");
    dir.write("theme/message.html", "theme message: {{ message }}");
    dir.write("theme/menu.html", "theme menu");
    dir.write("crystal/base.html", "decoy base");
    dir.write("crystal/message.html", "decoy message");
    dir.write("crystal/menu.html", "crystal menu");
    dir.write("crystal/page.html",
              "{% extends 'base.html' %}{% block body %}{% include 'parts/p.html' %}{% endblock %}");
    dir.write("crystal/parts/p.html", "crystal part");
    TwoRootLoader loader(dir.path / "crystal", dir.path / "theme");
    // a template of the theme that includes a name other than the theme's three gets the
    // crystal's file of that name
    EXPECT_EQ(loader.load("page.html")->render({}), "<theme>crystal menu|crystal part</theme>");
    EXPECT_EQ(loader.load("message.html")->render({{"message", "hi"}}), "theme message: hi");
    EXPECT_EQ(loader.load("base.html")->file(), dir.path / "theme" / "base.html");
}
