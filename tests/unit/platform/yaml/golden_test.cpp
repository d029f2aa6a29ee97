// Compares the YAML library with the goldens of the Go reference program (yaml.v2 and
// sigs.k8s.io/yaml): for each corpus document, every decoder's and encoder's answer as one block.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/golang/quote.h"
#include "platform/yaml/yaml.h"
#include "support/source.h"

namespace zarn::yaml {
namespace {

namespace fs = std::filesystem;

// The name is also the key under which ReadGolden files the expected block.
struct CorpusDoc {
  std::string name;
  std::string text;
};

// Splits at newlines and drops them. A last line without a newline is kept, while a final newline
// adds no empty line: "a\n\nb" gives three lines, the middle one empty, and "a\n" gives one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// Decodes backslash escapes one at a time. An unknown escape is recorded as a test failure and
// adds nothing to the output. A lone backslash at the end reads the string's terminating null and
// ends up in the same failure branch.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        // The two hex digits after x make one byte, so \xff adds the byte 255, which lets the
        // corpus hold invalid UTF-8. The index then rests on the second digit and the loop's own
        // step moves past it.
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        ADD_FAILURE() << "bad escape in corpus: " << c;
    }
  }
  return out;
}

// The corpus format of the reference program's yaml-corpus command.
std::vector<CorpusDoc> ReadCorpus(const fs::path& p) {
  std::vector<CorpusDoc> docs;
  std::vector<std::string> body;
  bool esc = false;
  // Stores the collected lines in the latest document. It must run before a new header changes esc
  // and body, and once more after the loop, or the last document would stay empty.
  auto flush = [&] {
    // Lines before the first header belong to no document and are dropped.
    if (docs.empty()) return;
    std::string text;
    if (esc) {
      // In an escaped document the line breaks are only layout: lines are joined directly, and
      // real newlines come from \n escapes.
      for (const auto& l : body) text += l;
      text = Unescape(text);
    } else {
      for (const auto& l : body) text += l + "\n";
    }
    docs.back().text = text;
  };
  for (const std::string& line : Lines(zarn::testing::ReadFile(p))) {
    if (line.starts_with("=== ")) {
      flush();
      std::string name = line.substr(4);
      esc = name.ends_with(" !esc");
      // Cuts the five characters of the marker, so "nul !esc" is stored as "nul" and matches its
      // golden block.
      if (esc) name.resize(name.size() - 5);
      docs.push_back({name, ""});
      body.clear();
      continue;
    }
    body.push_back(line);
  }
  flush();
  return docs;
}

// Golden blocks by document name.
std::map<std::string, std::string> ReadGolden(const fs::path& p) {
  std::map<std::string, std::string> blocks;
  std::string name;
  for (const std::string& line : Lines(zarn::testing::ReadFile(p))) {
    if (line.starts_with("=== ")) {
      name = line.substr(4);
      // Creates the block even if no line follows, so that an empty block counts as present.
      blocks[name];
      continue;
    }
    blocks[name] += line + "\n";
  }
  return blocks;
}

// Quoting keeps an error text with several lines on one line of the block.
std::string Show(const Result<value::Value>& r) {
  if (!r) return "error " + golang::Quote(r.error().Text());
  return DumpValue(*r);
}

std::string ShowText(const Result<std::string>& r) {
  if (!r) return "error " + golang::Quote(r.error().Text());
  return golang::Quote(*r);
}

// What this library answers for one document, in the reference program's layout.
std::string Answer(const std::string& text) {
  std::string out;
  auto v2 = UnmarshalV2(text);
  out += "v2: " + Show(v2) + "\n";
  out += "v2strict: " + Show(UnmarshalV2(text, {.strict = true})) + "\n";
  // Only a successful decode has a value to convert or encode, so a failed document simply has
  // fewer lines, and the golden must lack the same ones.
  if (v2) {
    if (v2->kind() == value::Kind::kAnyMap) {
      out += "strmap: " + DumpValue(ToStringMapRecursive(*v2)) + "\n";
    }
    out += "v2yaml: " + ShowText(MarshalV2(*v2)) + "\n";
  }
  auto sigs = Unmarshal(text);
  out += "sigs: " + Show(sigs) + "\n";
  out += "sigsmap: " + Show(Unmarshal(text, {.target = JSONTarget::kMap})) + "\n";
  out += "sigsslice: " + Show(Unmarshal(text, {.target = JSONTarget::kSlice})) + "\n";
  if (sigs) out += "toyaml: " + ShowText(Marshal(*sigs)) + "\n";
  // Marshal refuses a kAnyMap, so for a document whose root is a mapping this line holds the error
  // text.
  if (v2) out += "toyamlv2: " + ShowText(Marshal(*v2)) + "\n";
  return out;
}

TEST(YamlGoldenTest, MatchesGoReference) {
  fs::path dir = zarn::testing::SourcePath("tests/reference/golden/yaml");
  // Another folder of corpus and golden files (made with the reference program's yaml-corpus
  // command, e.g. from generated documents) can be checked the same way.
  if (const char* other = std::getenv("ZARN_YAML_CORPUS_DIR")) dir = other;
  ASSERT_TRUE(fs::is_directory(dir)) << "missing golden folder " << dir;
  int files = 0, docs = 0, matched = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::path corpus = entry.path();
    if (corpus.extension() != ".txt") continue;
    fs::path golden = corpus;
    golden.replace_extension(".golden");
    ASSERT_TRUE(fs::exists(golden))
        << "missing golden " << golden << " (run tests/reference/regen-yaml.sh)";
    ++files;
    auto blocks = ReadGolden(golden);
    // ZARN_YAML_ANSWERS=<dir> writes this library's answers next to nothing else, for diffing
    // against the goldens by hand.
    const char* answers_dir = std::getenv("ZARN_YAML_ANSWERS");
    std::ofstream answers;
    if (answers_dir != nullptr) {
      answers.open(fs::path(answers_dir) / golden.filename(), std::ios::binary);
    }
    for (const CorpusDoc& doc : ReadCorpus(corpus)) {
      SCOPED_TRACE(corpus.filename().string() + ": " + doc.name);
      ++docs;
      auto it = blocks.find(doc.name);
      // A missing block ends the whole test, whereas the mismatch check below only records a
      // failure and lets the remaining documents run and be counted.
      ASSERT_NE(it, blocks.end()) << "no golden block; regenerate the goldens";
      std::string answer = Answer(doc.text);
      if (answers.is_open()) answers << "=== " << doc.name << "\n" << answer;
      EXPECT_EQ(answer, it->second);
      if (answer == it->second) ++matched;
    }
  }
  // Without this, a folder with no corpus files would pass with nothing compared.
  EXPECT_GT(files, 0);
  std::printf("[ yaml goldens ] %d of %d documents match in %d corpus files\n", matched, docs,
              files);
}

}  // namespace
}  // namespace zarn::yaml
