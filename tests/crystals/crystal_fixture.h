#pragma once
// Crystals made on the fly in a private folder, and a manager over them whose log the
// tests read. Test crystals note what happens with `note(...)` (the prelude below), which
// appends one text to the list "events" of the shared map.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include "modules/crystals.h"

namespace qv::test {

namespace fs = std::filesystem;

inline const std::string kNotePrelude = R"lua(
local function note(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
  local events = quarvel.shared_get("events") or {}
  events[#events + 1] = table.concat(parts, " ")
  quarvel.shared_set("events", events)
end
)lua";

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-crystals-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes a file below the folder, making its folders.
    void write(const fs::path& relative, const std::string& text) const {
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative, std::ios::binary) << text;
    }

    fs::path path;
};

class CrystalTest : public ::testing::Test {
protected:
    CrystalTest() {
        logger_ = std::make_shared<spdlog::logger>("crystals-test",
                                                   std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_pattern("%l %v");
        logger_->set_level(spdlog::level::debug);
    }

    fs::path crystals() const { return dir.path / "crystals"; }
    fs::path state_file() const { return dir.path / "crystals.json"; }

    // A crystal whose main module is the note prelude followed by `lua`.
    void add(const std::string& full_name, const std::string& lua,
             const std::optional<std::string>& about = std::nullopt) const {
        dir.write(fs::path("crystals") / full_name / "main.lua", kNotePrelude + lua);
        if (about) dir.write(fs::path("crystals") / full_name / "about.json", *about);
    }

    std::unique_ptr<CrystalManager> manager(bool init = false, CrystalLimits limits = {}) {
        CrystalManagerSettings settings;
        settings.app_log = logger_;
        settings.crystal_folder = crystals();
        settings.state_file = state_file();
        settings.limits = limits;
        settings.services.shared = &shared;
        return std::make_unique<CrystalManager>(std::move(settings), init);
    }

    // What the crystals noted, and the log so far.
    Json events() const { return shared.contains("events") ? shared["events"] : Json::array(); }
    std::string log() const {
        logger_->flush();
        return log_.str();
    }
    bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }

    TempDir dir;
    Json shared = Json::object();

private:
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace qv::test
