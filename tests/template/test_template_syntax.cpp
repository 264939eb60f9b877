// The template language: expressions, filters, statements, escaping, and the errors of bad
// templates. Templates here are compiled from strings; files and loaders are in
// test_template_loader.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "web/template.h"

using namespace qv::web;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// What the pages hand to their templates: JSON data, safe HTML, helpers of the handler.
const Context& globals() {
    static const Context ctx{
        {"name", "<b>Ann</b>"},
        {"n", 7},
        {"x", 2.5},
        {"xs", Json::array({1, 2, 3})},
        {"empty", Json::array()},
        {"user", Json{{"name", "Bo"}, {"tags", {"a", "b"}}}},
        {"html", Value::safe("<i>hi</i>")},
        {"handler", Value::object({
                        {"active_if", Value::function([](const Args& a) {
                             return Value(a.get(0, "path") && *a.get(0, "path")->string() == "/" ? "active" : "");
                         })},
                        {"page_title", "Wallet"},
                    })},
        {"pick", Value::function([](const Args& a) {
             // pick(a, b, first=true): which of two values, by keyword
             const Value* first = a.get(2, "first");
             return first && !first->truthy() ? a.positional.at(1) : a.positional.at(0);
         })},
    };
    return ctx;
}

std::string render(const std::string& source, const Context& ctx = globals()) {
    return Template("t.html", source).render(ctx);
}

std::string error_of(const std::string& source) {
    try {
        render(source);
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "(no error)";
}

struct Case {
    const char* source;
    const char* expected;
};

void expect_renders(const std::vector<Case>& cases) {
    for (const auto& [source, expected] : cases) {
        try {
            EXPECT_EQ(render(source), expected) << source;
        } catch (const std::exception& e) {
            ADD_FAILURE() << source << " threw " << e.what();
        }
    }
}

}  // namespace

TEST(TemplateExpressions, EvaluateLikeTheScriptingLanguages) {
    expect_renders({
        {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ -n + 1 }}", "7 9 -6"},
        {"{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7 / 2 }} {{ 4 / 2 }}", "3 -4 2 -2 3.5 2.0"},
        {"{{ 1.5 + 1 }} {{ x * 2 }} {{ -7.5 // 2 }} {{ 1e20 }} {{ 0.1 + 0.2 }}",
         "2.5 5.0 -4.0 1e+20 0.30000000000000004"},
        {"{{ 'it\\'s' }}|{{ \"a\\tb\" }}|{{ \"\\u00e9\" }}|{{ 'C:\\d' }}", "it&#39;s|a\tb|\xc3\xa9|C:\\d"},
        {"{{ \"a\" ~ 1 ~ none ~ true ~ false ~ missing }}", "a1NoneTrueFalse"},
        {"{{ \"n: \" ~ 1 + 2 }} {{ 'ab' + 'c' }} {{ [1] + [2] }}", "n: 3 abc [1, 2]"},
        {"{{ [1, 'a', none, [true]] }} {{ {'k': 1.0} }}", "[1, &quot;a&quot;, null, [true]] {&quot;k&quot;: 1.0}"},
        {"{{ xs[0] }}{{ xs[-1] }}{{ xs[3] }}{{ user.name }}{{ user['name'] }}{{ user.tags[1] }}", "13BoBob"},
        {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'b' >= 'a' }} {{ 'a' == html }} {{ none != 0 }}",
         "True False True True False True"},
        {"{{ 2 in xs }} {{ 5 not in xs }} {{ 'B' in 'ABC' }} {{ 'name' in user }} {{ 'x' in user }}",
         "True True True True False"},
        {"{{ not 0 and (none or 'x') }} {{ 0 or '' }} {{ 1 and 2 }}", "x  2"},
        {"{{ 'big' if n > 5 else 'small' }}|{{ 'big' if n > 50 }}|{{ 1 if 0 else 2 if 0 else 3 }}", "big||3"},
        {"{{ n is defined }} {{ nope is defined }} {{ nope is undefined }} {{ none is none }} {{ n is not none }}",
         "True False True True True"},
        {"{{ user is mapping }} {{ xs is sequence }} {{ 'a' is string }} {{ x is number }} {{ 'a' is number }}",
         "True True True True False"},
        {"{{ handler.active_if('/') }}|{{ handler.active_if(path='/x') }}|{{ handler.page_title }}", "active||Wallet"},
        {"{{ pick(1, 2) }}{{ pick(1, 2, first=false) }}", "12"},
        {"{{ user.get('name') }} {{ user.get('zz', 'd') }} {{ user.get('zz') }}", "Bo d None"},
        {"{{ user.keys()|join(',') }} {{ user.values()|length }} {{ user.items()[0] }}",
         "name,tags 2 [&quot;name&quot;, &quot;Bo&quot;]"},
        {"{{ 'abc'.startswith('ab') }} {{ html.endswith('</i>') }} {{ 'abc'.startswith('b') }}", "True True False"},
        {"{% if '' or [] or {} or 0 or 0.0 or none or false or missing %}T{% else %}F{% endif %}", "F"},
        {"{% if ' ' and [0] and {'a': 0} and -1 and 0.5 and handler %}T{% endif %}", "T"},
    });
}

TEST(TemplateOutput, EscapesUnlessSafe) {
    expect_renders({
        {"{{ \"<a href='x'>&\\\"\" }}", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;"},
        {"{{ name }}|{{ name|safe }}|{{ html }}|{{ html|e }}|{{ name|e|e }}",
         "&lt;b&gt;Ann&lt;/b&gt;|<b>Ann</b>|<i>hi</i>|<i>hi</i>|&lt;b&gt;Ann&lt;/b&gt;"},
        // joining with safe HTML keeps it safe and escapes the other side into it
        {"{{ html ~ name }}|{{ html + '&' }}", "<i>hi</i>&lt;b&gt;Ann&lt;/b&gt;|<i>hi</i>&amp;"},
        {"{{ html|upper }}|{{ html|replace('hi', '<x>') }}|{{ '<%s>'|safe|format(name) }}",
         "<I>HI</I>|<i>&lt;x&gt;</i>|<&lt;b&gt;Ann&lt;/b&gt;>"},
        {"{{ true }} {{ false }} {{ none }} {{ missing }} {{ 1.0 }} {{ -0.0 }} {{ 9223372036854775807 }}",
         "True False None  1.0 -0.0 9223372036854775807"},
        {"{{ user }}", "{&quot;name&quot;: &quot;Bo&quot;, &quot;tags&quot;: [&quot;a&quot;, &quot;b&quot;]}"},
    });
}

TEST(TemplateFilters, Table) {
    expect_renders({
        {"{{ missing|default('n/a') }}|{{ ''|default('x') }}|{{ ''|default('x', true) }}|{{ n|d(1) }}", "n/a||x|7"},
        {"{{ xs|join(', ') }}|{{ xs|join }}|{{ user|join('+') }}|{{ empty|join('-') }}", "1, 2, 3|123|name+tags|"},
        {"{{ 'AbC'|lower }}{{ 'AbC\xc3\xa9'|upper }}", "abcABC\xc3\xa9"},
        {"{{ user|tojson }}", "{\"name\": \"Bo\", \"tags\": [\"a\", \"b\"]}"},
        {"{{ \"</script><&'\"|tojson }} {{ none|tojson }} {{ [x]|tojson }}",
         "\"\\u003c/script\\u003e\\u003c\\u0026\\u0027\" null [2.5]"},
        {"{{ '%s has %d (%.2f)'|format('a', 3, 2.5) }}|{{ '%5s|%-3s|%03d|%d%%'|format('ab', 'c', 7, 2.9) }}",
         "a has 3 (2.50)|   ab|c  |007|2%"},
        {"{{ '42'|int + 1 }} {{ ' -4.7 '|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ 3.9|int }} {{ true|int }} "
         "{{ 1e300|int }}",
         "43 -4 0 -1 3 1 0"},
        {"{{ '2.5'|float * 2 }} {{ 3|float }} {{ 'z'|float }} {{ 'z'|float(default=1) }}", "5.0 3.0 0.0 1"},
        {"{{ 2.5|round }} {{ -2.5|round }} {{ 2.67|round(1) }} {{ 2.1|round(method='ceil') }} {{ 1234|round(-2) }}",
         "3.0 -3.0 2.7 3.0 1200.0"},
        {"{{ 'a-b-c'|replace('-', '+') }} {{ 'a-b-c'|replace('-', '', 1) }} {{ 5|replace('5', 'five') }}",
         "a+b+c ab-c five"},
        {"[{{ ' \n x y \t'|trim }}]", "[x y]"},
        {"{{ xs|first }}{{ xs|last }}{{ empty|first }}{{ 'h\xc3\xa9'|last }}{{ user|first }}", "13\xc3\xa9name"},
        {"{{ n|string ~ '!' }} {{ xs|length }} {{ user|count }} {{ missing|length }} {{ 'h\xc3\xa9'|length }}",
         "7! 3 2 0 2"},
    });
}

TEST(TemplateStatements, LoopsWithLoopVariablesAndElse) {
    expect_renders({
        {"{% for v in xs %}{{ loop.index }}/{{ loop.length }}{{ ',' if not loop.last }}{% endfor %}", "1/3,2/3,3/3"},
        {"{% for v in xs %}{{ loop.index0 }}{{ loop.revindex }}{% if loop.first %}F{% endif %} {% endfor %}",
         "03F 12 21 "},
        {"{% for v in empty %}x{% else %}none{% endfor %}{% for v in missing %}x{% else %}!{% endfor %}", "none!"},
        {"{% for k, v in user.items() %}{{ k }}={{ v|length }};{% endfor %}", "name=2;tags=2;"},
        {"{% for k, v in user.items() %}{{ loop.index }}{{ k }}{{ v|last }} {% endfor %}"
         "{% for k, v in {}.items() %}x{% else %}none{% endfor %}",
         "1nameo 2tagsb none"},
        {"{% for k in user %}{{ k }} {% endfor %}", "name tags "},
        {"{% for a in [1, 2] %}{% set outer = loop %}"
         "{% for b in [1, 2] %}{{ outer.index }}{{ loop.index }} {% endfor %}{% endfor %}",
         "11 12 21 22 "},
        {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}", "37"},
    });
}

TEST(TemplateStatements, SetScopesRawCommentsAndWhitespace) {
    expect_renders({
        // a loop has its own scope; if does not
        {"{% set a = 1 %}{% for v in xs %}{% set a = v %}{% endfor %}{{ a }}"
         "{% if true %}{% set b = 2 %}{% endif %}{{ b }}{% set n = n * 2 %}{{ n }}",
         "1214"},
        {"{% raw %}{{ x }}{% if %}{% endraw %}|{%- raw -%}  y  {%- endraw %}", "{{ x }}{% if %}|y"},
        {"a{# {{ x }} {% if %} #}b {#- c -#} d", "abd"},
        {"<ul>\n  {%- for v in xs %}\n  <li>{{ v }}</li>\n  {%- endfor %}\n</ul>\n",
         "<ul>\n  <li>1</li>\n  <li>2</li>\n  <li>3</li>\n</ul>"},
        {"a  {{- n -}}  b {{ n - 1 -}}\n c {%- if true -%} \n d {%- endif %}", "a7b 6cd"},
        {"{% if n == 1 %}one{% elif n == 7 %}seven{% else %}other{% endif %}", "seven"},
    });
}

TEST(TemplateUndefined, PrintsEmptyButFailsWhenUsed) {
    expect_renders({{"[{{ missing }}{{ user.nope }}{{ xs[9] }}{{ handler.nope }}]", "[]"}});
    EXPECT_EQ(error_of("{{ missing.attr }}"), "t.html:1: 'missing' is undefined");
    EXPECT_EQ(error_of("\n{{ user.nope.x }}"), "t.html:2: 'user.nope' is undefined");
    EXPECT_EQ(error_of("{{ missing() }}"), "t.html:1: 'missing' is undefined");
    EXPECT_EQ(error_of("{{ missing + 1 }}"), "t.html:1: 'missing' is undefined");
    EXPECT_EQ(error_of("{{ xs[missing] }}"), "t.html:1: 'missing' is undefined");
    EXPECT_EQ(error_of("{{ missing|tojson }}"), "t.html:1: 'missing' is undefined");
}

TEST(TemplateErrors, NameTheTemplateAndLine) {
    const std::vector<Case> cases = {
        // compiling
        {"{% foo %}", "t.html:1: unknown tag 'foo'"},
        {"a\n{% if n %}\nb", "t.html:2: unclosed 'if' (missing 'endif')"},
        {"{% for v in xs %}\n{% endif %}", "t.html:2: unexpected 'endif', expected 'endfor'"},
        {"{% endblock %}", "t.html:1: unexpected 'endblock'"},
        {"{{ 1 + }}", "t.html:1: expected an expression, got '}}'"},
        {"{{ f(a=1, 2) }}", "t.html:1: positional argument after a keyword argument"},
        {"\n\n{{ n|foo }}", "t.html:3: unknown filter 'foo'"},
        {"{{ n is odd }}", "t.html:1: unknown test 'odd'"},
        {"x\n{{ 'abc }}", "t.html:2: unclosed string"},
        {"{{ n", "t.html:1: unclosed '{{'"},
        {"{{ n $ 1 }}", "t.html:1: unexpected character '$'"},
        {"{# x", "t.html:1: unclosed comment"},
        {"{% raw %}x", "t.html:1: unclosed 'raw' (missing 'endraw')"},
        {"{{ 99999999999999999999 }}", "t.html:1: integer 99999999999999999999 is too large"},
        {"{% block a %}{% endblock %}\n{% block a %}{% endblock %}", "t.html:2: block 'a' is defined twice"},
        {"{% block a %}{% endblock b %}", "t.html:1: block 'a' closed by 'endblock b'"},
        {"{% if n %}{% extends 'b' %}{% endif %}", "t.html:1: 'extends' must be at the top level of a template"},
        // rendering
        {"\n{{ 1 // 0 }}", "t.html:2: division by zero"},
        {"{{ 'a' - 1 }}", "t.html:1: cannot use '-' on string and int"},
        {"{{ xs < 'a' }}", "t.html:1: cannot use '<' on list and string"},
        {"{{ 9223372036854775807 + 1 }}", "t.html:1: integer overflow"},
        {"{{ (-9223372036854775807 - 1) // -1 }}", "t.html:1: integer overflow"},
        {"{{ xs['a'] }}", "t.html:1: list index must be an int, not string"},
        {"{{ handler }}", "t.html:1: cannot print an object"},
        {"{{ user.name() }}", "t.html:1: 'user.name' is not callable (string)"},
        {"{% for v in n %}{% endfor %}", "t.html:1: cannot loop over an int"},
        {"{% for a, b in xs %}{% endfor %}", "t.html:1: cannot unpack int into 2 names"},
        {"{% for a, b in xs.items() %}{% endfor %}", "t.html:1: 'xs.items' is undefined"},
        {"{% for a, b in missing.items() %}{% endfor %}", "t.html:1: 'missing' is undefined"},
        {"{{ xs|join(1) }}", "t.html:1: the separator of 'join' must be a string, not int"},
        {"{{ 'x'|round }}", "t.html:1: 'round' needs a number, not string"},
        {"{{ xs|length(1) }}", "t.html:1: 'length' takes no arguments"},
        {"{{ n|default(boolean=1, nope=2) }}", "t.html:1: 'default' has no argument 'nope'"},
        {"{{ '%d'|format('a') }}", "t.html:1: %d needs a number, not string"},
        {"{{ '%s %s'|format(1) }}", "t.html:1: not enough arguments for the format"},
        {"{{ '%q'|format(1) }}", "t.html:1: bad conversion in format at '%q'"},
        {"{{ {1: 2} }}", "t.html:1: a map key must be a string, not int"},
        {"{{ [handler] }}", "t.html:1: an object has no JSON form"},
        {"{% include 'x.html' %}", "t.html:1: cannot include 'x.html': this template has no loader"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(error_of(source), expected) << source;
    // the error type lets callers treat template faults as bad input
    EXPECT_THROW(render("{% if %}"), qv::ValueError);
}

TEST(TemplateErrors, HostileTemplatesFailCleanly) {
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    EXPECT_THAT(error_of("{{ " + repeat("(", 500) + "1" + repeat(")", 500) + " }}"), HasSubstr("nested too deeply"));
    EXPECT_THAT(error_of("{{ " + repeat("-", 500) + "1 }}"), HasSubstr("nested too deeply"));
    EXPECT_THAT(error_of(repeat("{% if 1 %}", 500)), HasSubstr("nested too deeply"));
    EXPECT_THAT(error_of("{{ 1" + repeat(" + 1", 5000) + " }}"), HasSubstr("expression too complex"));
    EXPECT_THAT(error_of("{{ n" + repeat("|string", 5000) + " }}"), HasSubstr("expression too complex"));
    // doubling a text on every line would need 2^40 bytes
    EXPECT_THAT(error_of("{% set s = 'xxxxxxxx' %}" + repeat("{% set s = s ~ s %}", 40)),
                HasSubstr("value larger than 64 MiB"));
    EXPECT_EQ(render("{{ '%999.999f'|format(1e308) }}").size(), 1309u);
    EXPECT_THAT(error_of("{{ '\xff'|tojson }}"), HasSubstr("UTF-8"));
    for (std::string junk :
         {"{{", "{%", "{{-", "{% for %}", "{% for x in %}", "{{ a. }}", "{{ a[ }}", "{{ f( }}", "{% set %}",
          "{% set x %}", "{% block %}", "{{ 'x' ~ }}", "{% if 1 %}{% else %}{% elif 1 %}", "{{ {'a' 1} }}",
          "{{ [1 2] }}", "{% endraw %}", "{{ 1 is }}", "{{ \"\\u12 \" }}", "\xff{{\x01}}"}) {
        EXPECT_THAT(error_of(junk), StartsWith("t.html:1: ")) << junk;
    }
}

TEST(TemplateContext, LayersPerRenderVariablesOverSharedGlobals) {
    Context shared{{"site", "Q"}, {"title", "default"}};
    Context request({{"title", "Send"}}, &shared);
    const Template tpl("t.html", "{{ site }}/{{ title }}{% set site = 'local' %}");
    EXPECT_EQ(tpl.render(request), "Q/Send");
    EXPECT_EQ(tpl.render(shared), "Q/default");
    // set inside a render never writes through to the contexts it was given
    EXPECT_EQ(*shared.find("site")->string(), "Q");
    EXPECT_EQ(request.find("site"), shared.find("site"));
}

TEST(TemplateFunctions, ExceptionsOfApplicationFunctionsPassThrough) {
    const Context ctx{{"boom", Value::function([](const Args&) -> Value { throw qv::RuntimeError("node down"); })}};
    EXPECT_THROW(Template("t.html", "{{ boom() }}").render(ctx), qv::RuntimeError);
}
