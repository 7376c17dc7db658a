/*
 * Tests the save flow the page drives. A message goes through files_branch, which opens a save
 * dialog on the fake shell with a cleaned suggested name, the main window as parent, and a PDF
 * filter when has_pdf_extension accepts that name. When the dialog's done callback runs,
 * file_save_result turns the chosen path into a file path and writes the decoded bytes.
 * file_event_script then reports the outcome to the page as a script. The fixture gives the
 * process its own temporary directory.
 */
#include "app/save_file.hpp"

#include "common/json_text.hpp"
#include "fake_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pelliton {
namespace {

namespace fs = std::filesystem;

// Reads in 4096-byte blocks; the gcount check keeps the last short block, whose read sets failbit
// but still delivers data.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
  return out;
}

class SaveFile : public ::testing::Test {
 protected:
  SaveFile() {
    dir_ = fs::temp_directory_path() / ("save-file-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Owner permissions are restored first so remove_all can clear a directory a test left
  // read-only; errors are ignored.
  ~SaveFile() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Parses msg and hands it to files_branch for the main window; a message that does not parse
  // ends the test at the assertion.
  void post(const std::string& msg) {
    auto parsed = parse_json(msg);
    ASSERT_TRUE(parsed) << msg;
    files_branch(app_, app_.main, *parsed);
  }

  fs::path dir_;
  test::FakeShellApp app_;
};

// A missing name falls back to "Pelliton.pdf", but an empty one stays empty. Only '/', '\\' and
// ':' become '-', so "../../etc/passwd" keeps its dots and all other characters pass unchanged.
TEST(CleanFileName, ReplacesOnlySlashBackslashAndColon) {
  EXPECT_EQ(clean_file_name(std::nullopt), "Pelliton.pdf");
  EXPECT_EQ(clean_file_name(""), "");
  EXPECT_EQ(clean_file_name("a/b\\c:d.PDF"), "a-b-c-d.PDF");
  EXPECT_EQ(clean_file_name("../../etc/passwd"), "..-..-etc-passwd");
  EXPECT_EQ(clean_file_name("*?<>|\".pdf"), "*?<>|\".pdf");
  EXPECT_EQ(clean_file_name("r\xc3\xa9sum\xc3\xa9.pdf"), "r\xc3\xa9sum\xc3\xa9.pdf");
}

TEST(HasPdfExtension, ComparesTheLowerCasedLastExtension) {
  struct Case {
    std::string name;
    bool pdf;
  };
  // Only the text after the last dot is compared, lower-cased, and a name without a dot counts
  // whole. So "pdf" and ".pdf" match while "card." and "pdfs" do not, and non-ASCII letters never
  // lower-case into "pdf".
  const Case cases[] = {
      {"card.pdf", true},   {"card.PDF", true},       {"card.Pdf", true},  {"pdf", true},
      {"PDF", true},        {"a.b.pdf", true},        {"card.pdf.txt", false}, {"card.", false},
      {"pdfs", false},      {"card", false},          {"", false},         {".pdf", true},
      {"card.pd", false},   {"card.pdf ", false},
      {"card.\xef\xbc\xb0\xef\xbc\xa4\xef\xbc\xa6", false},  // fullwidth PDF lower-cases to fullwidth pdf
      {"card.\xe2\x84\xaa", false},                          // KELVIN SIGN
  };
  for (const auto& c : cases) EXPECT_EQ(has_pdf_extension(c.name), c.pdf) << c.name;
}

TEST(AddPdfFilter, AppendsTheOnePdfFilter) {
  // The settings start with no filters, so exactly one results, and the suggested name passes
  // through unchanged.
  const auto s = add_pdf_filter(SaveDialogSettings{"x.pdf", nullptr, {}});
  ASSERT_EQ(s.filters.size(), 1u);
  EXPECT_EQ(s.filters[0].name, "PDF");
  EXPECT_EQ(s.filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(s.suggested_name, "x.pdf");
}

TEST_F(SaveFile, TheDialogGetsTheCleanedNameTheWindowAndTheFilter) {
  struct Case {
    std::string msg;
    std::string suggested;
    bool filter;
  };
  // The filter follows the cleaned name: a missing or non-string name becomes "Pelliton.pdf" and
  // gets it, while "" and "export." do not.
  const Case cases[] = {
      {R"({"op":"save","reqId":1,"name":"a/b:c\\d.PDF","data":"QQ=="})", "a-b-c-d.PDF", true},
      {R"({"reqId":1,"data":""})", "Pelliton.pdf", true},
      {R"({"name":7,"data":""})", "Pelliton.pdf", true},
      {R"({"name":"","data":""})", "", false},
      {R"({"name":"notes.txt","data":""})", "notes.txt", false},
      {R"({"name":"pdf","data":""})", "pdf", true},
      {R"({"name":"export.","data":""})", "export.", false},
  };
  for (const auto& c : cases) {
    post(c.msg);
    auto dialogs = app_.take_dialogs();
    ASSERT_EQ(dialogs.size(), 1u) << c.msg;
    EXPECT_EQ(dialogs[0].settings.suggested_name, c.suggested) << c.msg;
    EXPECT_EQ(dialogs[0].settings.parent, app_.main);
    EXPECT_EQ(dialogs[0].settings.filters.size(), c.filter ? 1u : 0u) << c.msg;
  }
  EXPECT_TRUE(app_.main->scripts().empty());  // nothing until the dialog closes
}

TEST_F(SaveFile, TheChosenPathGetsTheBytesAndThePageTheOutcome) {
  // The quote and backslash in the name make the reported path depend on json_string_value
  // escaping. The older, longer content checks that the file is cut down to the four decoded
  // bytes.
  fs::path target = dir_ / "out \"q\" \\.pdf";
  std::ofstream(target) << "an older, longer content";
  post(R"({"reqId":42,"name":"x.pdf","data":"AAEC/w=="})");
  auto dialogs = app_.take_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  dialogs[0].done(target.string());
  EXPECT_EQ(read_file(target), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(app_.main->scripts(),
            std::vector<std::string>{"window.__fileEvent&&window.__fileEvent(42,true," +
                                     json_string_value(target.string()) + ")"});
}

TEST_F(SaveFile, EmptyDataWritesAnEmptyFile) {
  post(R"({"reqId":-1,"data":""})");
  auto dialogs = app_.take_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  dialogs[0].done("file://" + (dir_ / "empty%20file.pdf").string());
  EXPECT_TRUE(fs::exists(dir_ / "empty file.pdf"));
  EXPECT_EQ(fs::file_size(dir_ / "empty file.pdf"), 0u);
  EXPECT_EQ(app_.main->scripts().at(0),
            "window.__fileEvent&&window.__fileEvent(-1,true," + json_string_value((dir_ / "empty file.pdf").string()) +
                ")");
}

TEST_F(SaveFile, ACancelledDialogSavesNothing) {
  post(R"({"reqId":5,"data":"QQ=="})");
  auto dialogs = app_.take_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // nullopt from the dialog is a cancel: ok is false and the page is told "Not saved.".
  dialogs[0].done(std::nullopt);
  EXPECT_EQ(app_.main->scripts(),
            std::vector<std::string>{R"(window.__fileEvent&&window.__fileEvent(5,false,"Not saved."))"});
}

TEST_F(SaveFile, ADialogTheMainThreadCannotTakeIsDroppedSilently) {
  app_.refuse_dialogs = true;
  post(R"({"reqId":5,"data":"QQ=="})");
  EXPECT_TRUE(app_.main->scripts().empty());
}

TEST_F(SaveFile, ChosenPathsThatCannotBeUsedAreNotSaved) {
  const std::vector<uint8_t> bytes{'x'};
  // Relative and empty paths, a file URL naming another host, another scheme, a file URL with no
  // absolute path and one that decodes to a NUL byte are all refused with the same text.
  for (const std::string& chosen : {std::string("relative.pdf"), std::string(""), std::string("file://host/tmp/x.pdf"),
                                   std::string("http://localhost/tmp/x.pdf"), std::string("file:relative"),
                                   std::string("file:///tmp/a%00b")}) {
    const auto out = file_save_result(chosen, bytes);
    EXPECT_FALSE(out.ok) << chosen;
    EXPECT_EQ(out.info, "Not saved.") << chosen;
  }
  // A localhost host is allowed, escapes decode to raw UTF-8 bytes, and the query and fragment are
  // dropped before writing.
  const auto local = file_save_result("file://localhost" + (dir_ / "l%C3%A9.pdf").string() + "?q#f", bytes);
  EXPECT_TRUE(local.ok);
  EXPECT_EQ(read_file(dir_ / "l\xc3\xa9.pdf"), "x");
}

// The message carries the system's error text and errno value: 2 for a missing directory, 21 when
// the path is a directory.
TEST_F(SaveFile, AFailedWriteSaysWhatTheSystemSaid) {
  const std::vector<uint8_t> bytes{'x'};
  auto missing = file_save_result((dir_ / "no-such-dir" / "x.pdf").string(), bytes);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.info, "Couldn't save: No such file or directory (os error 2)");
  auto is_dir = file_save_result(dir_.string(), bytes);
  EXPECT_EQ(is_dir.info, "Couldn't save: Is a directory (os error 21)");
  // Root bypasses directory permissions, so the read-only case is checked only for other users.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(file_save_result((dir_ / "x.pdf").string(), bytes).info,
              "Couldn't save: Permission denied (os error 13)");
  }
}

TEST(FileEventScript, WritesTheOutcomeAsJson) {
  // INT64_MIN is printed whole, and the path's backslashes and quotes are escaped as in a JSON
  // string.
  EXPECT_EQ(file_event_script(INT64_MIN, {true, "C:\\a\\\"b\".pdf"}),
            R"(window.__fileEvent&&window.__fileEvent(-9223372036854775808,true,"C:\\a\\\"b\".pdf"))");
}

// The file is written under the raw path bytes, but the reported info replaces the invalid byte so
// the text stays UTF-8.
TEST(FileSaveResult, APathThatIsNotUtf8IsShownWithReplacementCharacters) {
  const auto dir = fs::temp_directory_path() / ("save-file-lossy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = dir.string() + "/a\xff" "b.pdf";
  const auto out = file_save_result(path, {'y'});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.info, dir.string() + "/a\xef\xbf\xbd" "b.pdf");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelliton
