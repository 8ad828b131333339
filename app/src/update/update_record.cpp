/*
 * Keeps the update record as text, one line per note: decimal device and inode, then the path's
 * bytes as lowercase hex. Every change reads the whole record, edits the list in memory and writes
 * it back through write_record, which removes the file once the list is empty. Reading skips any
 * line it cannot parse, so a damaged line loses only its own note.
 */
#include "update/update_record.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace zuvant {

namespace {

// Far more than an update ever notes.
constexpr size_t kMaxRecordBytes = size_t{1} << 20;

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Lowercase only, matching from_hex, which finds no uppercase digit in kHexDigits.
std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const size_t high = kHexDigits.find(hex[i]);
    const size_t low = kHexDigits.find(hex[i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    // Each pair makes one byte: "2f" gives 2 * 16 + 15 = 47.
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

std::optional<uint64_t> read_number(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: from_chars stops at a space or a sign, and flags a value
  // above 2^64 − 1; both are refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "<device> <inode> <hex path>"; nothing for any other line.
std::optional<NotedFile> read_line(std::string_view line) {
  // Hex holds no space, so the first two spaces are the separators.
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto device = read_number(line.substr(0, first));
  const auto inode = read_number(line.substr(first + 1, second - first - 1));
  const auto path = from_hex(line.substr(second + 1));
  if (!device || !inode || !path || path->empty()) return std::nullopt;
  const auto as_path = path_from_text(*path);
  if (!as_path) return std::nullopt;
  return NotedFile{*as_path, FileIdentity{*device, *inode}};
}

std::expected<void, SystemError> write_record(const std::filesystem::path& record,
                                              const std::vector<NotedFile>& files) {
  if (files.empty()) {
    // A failed removal counts only if the record still exists, so a record already absent is
    // success.
    if (!remove_file(record) && entry_exists(record)) return std::unexpected(last_system_error());
    return {};
  }
  std::string text;
  for (const auto& f : files) {
    // Paths go in as hex of their native bytes, so names with spaces or newlines cannot break the
    // line format.
    text += std::to_string(f.identity.device) + " " + std::to_string(f.identity.inode) + " " +
            to_hex(f.path.native()) + "\n";
  }
  return write_file_atomic(record, text);
}

}  // namespace

std::vector<NotedFile> read_update_record(const std::filesystem::path& record) {
  std::vector<NotedFile> files;
  // No text read gives an empty list.
  const auto text = read_plain_file(record, kMaxRecordBytes);
  if (!text) return files;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto file = read_line(line)) files.push_back(std::move(*file));
  }
  return files;
}

std::expected<void, SystemError> note_update_file(const std::filesystem::path& record,
                                                  const std::filesystem::path& path,
                                                  const FileIdentity& identity) {
  auto files = read_update_record(record);
  // An earlier note of the same path is dropped, so the new one goes last and a path appears at
  // most once.
  std::erase_if(files, [&](const NotedFile& f) { return f.path == path; });
  files.push_back({path, identity});
  return write_record(record, files);
}

std::expected<void, SystemError> note_update_file(const std::filesystem::path& record,
                                                  const std::filesystem::path& path) {
  const auto identity = file_identity(path);
  if (!identity) return std::unexpected(SystemError{ENOENT});
  return note_update_file(record, path, *identity);
}

void forget_update_file(const std::filesystem::path& record, const std::filesystem::path& path) {
  auto files = read_update_record(record);
  // Nothing matched: the record is left as it was, not rewritten.
  if (std::erase_if(files, [&](const NotedFile& f) { return f.path == path; }) == 0) return;
  (void)write_record(record, files);
}

void remove_noted_update_files(const std::filesystem::path& record,
                               std::span<const std::filesystem::path> keep) {
  for (const auto& f : read_update_record(record)) {
    // Paths compare as paths, not resolved, so `keep` must name files as the record does.
    if (std::find(keep.begin(), keep.end(), f.path) != keep.end()) continue;
    remove_file_if_same(f.path, f.identity);
  }
  // The record goes even when some removals failed; those notes are lost.
  remove_file(record);
}

}  // namespace zuvant
