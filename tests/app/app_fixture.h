#pragma once
// Builds an App against local fakes: settings pointing at them, a short wait for
// the public address and a token file in a temporary directory of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/shell_context.h"

namespace velmoriad::app::testing {

inline const std::string kTestApiKey = "TestKey0123456789abcdefghijklmnopqrstuvwxyzABCD";

// Records the events App sends to the page.
class RecordingContext : public ShellContext {
 public:
  void emitEvent(const std::string& name, const nlohmann::json& data) override {
    std::lock_guard lock(m_);
    events.emplace_back(name, data);
  }
  void openBrowser(const std::string& url) override {
    std::lock_guard lock(m_);
    opened.push_back(url);
  }
  std::mutex m_;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> opened;
};

// A fresh directory removed when the object goes away.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path();
    std::string name = "velmoriad-app-test-XXXXXX";
    std::string pattern = (base / name).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path_ = ::mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline Settings testSettings(const std::string& serverBase, const std::string& echoUrl) {
  Settings settings;
  settings.apiKey = kTestApiKey;
  settings.defaultServer = serverBase;
  settings.echoServiceUrl = echoUrl;
  return settings;
}

inline AppSeams testSeams(const TempDir& dir,
                          std::chrono::milliseconds publicAddressWait = std::chrono::milliseconds(300)) {
  AppSeams seams;
  seams.publicAddressWait = publicAddressWait;
  seams.daemonTokenPath = dir.path() / "velmoriad_daemon.token";
  return seams;
}

}  // namespace velmoriad::app::testing
