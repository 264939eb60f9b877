#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.h"
#include "modules/i18n.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string identity(const std::string& text) {
    return text;
}

// A folder of its own for one test; tests of this binary may run in parallel processes.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("qv_i18n_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

    void write(const fs::path& relative, const std::string& content) const {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << content;
    }

private:
    fs::path path_;
};

TEST(LanguageTable, MenuOrderAndLookups) {
    ASSERT_EQ(get_locales_list().size(), 23u);
    EXPECT_EQ(get_locales_list().front().code, "*");
    EXPECT_EQ(get_locales_list()[18].code, "br");
    EXPECT_EQ(get_locales_list().back().code, "tr");

    struct Case {
        const char* code;
        const char* label;
        const char* flag;
    };
    for (const Case& c : {Case{"en", "English", "us"}, Case{"*", "Auto", "Auto"}, Case{"pt", "pt", "pt"},
                          Case{"ko", "Korean", "kr"}, Case{"br", "Brazilian pt", "br"},
                          Case{"fi", "Finish", "fi"}, Case{"", "", ""}}) {
        EXPECT_EQ(get_label_from_locale(c.code), c.label) << c.code;
        EXPECT_EQ(get_flag_from_locale(c.code), c.flag) << c.code;
    }
}

TEST(LanguageTable, JsonFormKeepsMenuOrder) {
    const auto table = get_locales_list_json();
    ASSERT_EQ(table.size(), 23u);
    EXPECT_EQ(table.begin().key(), "*");
    EXPECT_EQ(table.at("cs"), nlohmann::ordered_json({"Czech", "cz"}));
    EXPECT_EQ(std::prev(table.end()).key(), "tr");
}

TEST(SpendType, LabelsGoThroughTheTranslateFunction) {
    const TranslateFn mark = [](const std::string& text) { return "<" + text + ">"; };
    const std::optional<std::string> none;
    EXPECT_EQ(get_spend_type(mark, none), "<No protection>");
    EXPECT_EQ(get_spend_type(mark, "PIN"), "<PIN Code>");
    EXPECT_EQ(get_spend_type(mark, "YUBICO"), "<YUBICO>");
    EXPECT_EQ(get_spend_type(mark, "U2F"), "<U2F Token>");
    for (const char* unknown : {"", "pin", "OTP"}) {
        EXPECT_EQ(get_spend_type(mark, unknown), std::nullopt) << unknown;
    }
}

TEST(DataTables, LanguageBlockExactText) {
    const std::string expected =
        "   language: {\n"
        "processing: \"DT:Processing...\",\n"
        "search: \"DT:Search&nbsp;...\",\n"
        "lengthMenu: \"DT:Display _MENU_ elements\",\n"
        "info: \"DT:Display element _START_ to _END_ from _TOTAL_ elements\",\n"
        "infoEmpty: \"DT:Nothing to display\",\n"
        "infoFiltered: \"DT:filtered from _MAX_ total elements\",\n"
        "infoPostFix: \"\",\n"
        "loadingRecords: \"DT:Loading...\",\n"
        "zeroRecords: \"DT:Nothing to display\",\n"
        "emptyTable: \"DT:No data in the table\",\n"
        "paginate: {\n"
        "first: \"DT:First\",\n"
        "previous: \"DT:Previous\",\n"
        "next: \"DT:Next\",\n"
        "last: \"DT:Last\"\n"
        "},\n"
        "aria: {\n"
        "sortAscending: \"DT:Sort by ascending order\",\n"
        "sortDescending: \"DT:Sort by descending order\"\n"
        "}\n"
        "}";
    EXPECT_EQ(get_dt_language(identity), expected);

    const std::string marked = get_dt_language([](const std::string& text) { return "[" + text + "]"; });
    EXPECT_NE(marked.find("\nprocessing: \"[DT:Processing...]\",\n"), std::string::npos);
    EXPECT_NE(marked.find("\ninfoPostFix: \"\",\n"), std::string::npos);
}

// The tests' own catalogues: "de" and "pt_BR", each translating "Send".
TEST(Catalogues, ChoosesExactCodeThenLanguageThenSource) {
    const Catalogues catalogues(QV_TEST_LOCALE_DIR);
    EXPECT_EQ(catalogues.codes(), (std::vector<std::string>{"de", "pt_BR"}));

    struct Case {
        const char* requested;
        const char* send;
        const char* code;
    };
    for (const Case& c : {Case{"de", "Senden", "de"}, Case{"de_AT", "Senden", "de"},
                          Case{"pt_BR", "Enviar", "pt_BR"}, Case{"pt", "Send", "en"},
                          Case{"en", "Send", "en"}, Case{"xx", "Send", "en"}, Case{"", "Send", "en"},
                          Case{"../de", "Send", "en"}}) {
        const Translator translate = catalogues.translator(c.requested);
        EXPECT_EQ(translate("Send"), c.send) << c.requested;
        EXPECT_EQ(translate.code(), c.code) << c.requested;
    }
    // a text the catalogue lacks comes back as it is
    EXPECT_EQ(catalogues.translator("de")("Receive"), "Receive");
    EXPECT_EQ(get_spend_type(catalogues.translator("pt_BR"), std::nullopt), "Sem proteção");
}

TEST(Catalogues, TranslatorOutlivesItsCatalogues) {
    std::optional<Catalogues> catalogues(std::in_place, QV_TEST_LOCALE_DIR);
    const Translator translate = catalogues->translator("de");
    catalogues.reset();
    EXPECT_EQ(translate("Send"), "Senden");
    EXPECT_EQ(Translator()("Send"), "Send");
}

TEST(Catalogues, MissingFolderGivesSourceTexts) {
    const TempDir dir;
    const Catalogues catalogues(dir.path() / "absent");
    EXPECT_TRUE(catalogues.codes().empty());
    EXPECT_EQ(catalogues.translator("de")("Send"), "Send");
}

TEST(Catalogues, DamagedCatalogueIsReportedOtherFoldersIgnored) {
    const TempDir dir;
    dir.write("backup/LC_MESSAGES/messages.mo", "not a catalogue");
    dir.write("de/LC_MESSAGES/messages.po", "source only");
    EXPECT_TRUE(Catalogues(dir.path()).codes().empty());

    dir.write("fr/LC_MESSAGES/messages.mo", "not a catalogue");
    try {
        Catalogues catalogues(dir.path());
        FAIL() << "a damaged catalogue was accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find((dir.path() / "fr/LC_MESSAGES/messages.mo").string()),
                  std::string::npos)
            << e.what();
    }
}

// The wallet's catalogues, as the build compiles them: every language of the menu has
// one, and its data-table texts are translated, keep the placeholders the component
// fills in, and hold no double quote (the block puts translations between double
// quotes unescaped).
TEST(WalletCatalogues, EveryMenuLanguageTranslatesTheDataTables) {
    const Catalogues catalogues(QV_WALLET_LOCALE_DIR);
    const std::vector<std::string> codes = catalogues.codes();
    const auto entries = [](const std::string& block) {
        static const std::regex entry(R"((\w+): "([^\n]*)\")");
        std::vector<std::pair<std::string, std::string>> found;
        for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it) {
            found.emplace_back((*it)[1], (*it)[2]);
        }
        return found;
    };
    const auto placeholders = [](const std::string& text) {
        static const std::regex placeholder("_[A-Z]+_");
        return std::multiset<std::string>(std::sregex_token_iterator(text.begin(), text.end(), placeholder),
                                          std::sregex_token_iterator());
    };
    const auto sources = entries(get_dt_language(identity));
    ASSERT_EQ(sources.size(), 16u);

    for (const Language& language : get_locales_list()) {
        if (language.code == "*" || language.code == "en") continue;
        SCOPED_TRACE(language.code);
        ASSERT_TRUE(std::binary_search(codes.begin(), codes.end(), language.code)) << "no catalogue";
        const Translator translator = catalogues.translator(language.code);
        ASSERT_EQ(translator.code(), language.code);
        const auto translations = entries(get_dt_language(translator));
        ASSERT_EQ(translations.size(), sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& [key, text] = translations[i];
            EXPECT_EQ(key, sources[i].first);
            EXPECT_EQ(text.find('"'), std::string::npos) << key;
            EXPECT_EQ(placeholders(text), placeholders(sources[i].second)) << key;
            if (key == "infoPostFix") {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_NE(text.rfind("DT:", 0), 0u) << key << " is not translated";
            }
        }
    }
    EXPECT_EQ(get_spend_type(catalogues.translator("de_DE"), std::nullopt), "Kein Schutz");
}

}  // namespace
}  // namespace qv
