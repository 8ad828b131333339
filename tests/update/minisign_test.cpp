/*
 * Tests minisign signature and public-key parsing against keys and signatures built once per
 * suite: our key pair and another, a prehashed and a legacy signature of kData by our key, and one
 * signature by the other key. The signature table makes each bad input from a good one, either by
 * editing a text line or by editing a decoded base64 line. It then expects verify_minisign to
 * return the trusted comment or one exact error text. The key test checks the comment line's hex
 * key id and the base64 form of the whole key file, and that both key parsers refuse the same
 * broken files.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "support/signing.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::base64_decode;
using test::base64_encode;

// The script line is 27 bytes, so index 100, which the table flips, falls inside the run of 'x'.
const std::string kData = "#!/bin/sh\necho new program\n" + std::string(3000, 'x');
// The tab inside it means a successful verify must return the whole trusted comment, tab-separated
// fields included.
const std::string kComment = "Zuvant Downloader 0.3.4\tbuilt by the maker";

// The key pairs and signatures are made once, by the real minisign program.
class Minisign : public ::testing::Test {
 protected:
  // Keeps everything behind static pointers so it lives from here until TearDownTestSuite; the
  // keys need dir_ first and the signatures need the keys, hence this order.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    key_ = new test::SigningKey(test::make_signing_key(dir_->path(), "ours"));
    other_ = new test::SigningKey(test::make_signing_key(dir_->path(), "other"));
    prehashed_ = new std::string(test::sign_data(*key_, kData, kComment));
    // The trailing true asks for the legacy form, whose algorithm bytes SignatureTable checks as
    // "Ed".
    legacy_ = new std::string(test::sign_data(*key_, kData, kComment, true));
    foreign_ = new std::string(test::sign_data(*other_, kData, kComment));
  }
  // Deletes in reverse order of creation, the temporary folder last, since the keys were made
  // inside it.
  static void TearDownTestSuite() {
    delete foreign_;
    delete legacy_;
    delete prehashed_;
    delete other_;
    delete key_;
    delete dir_;
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void.
  static MinisignKey key() {
    auto k = parse_minisign_key_file(key_->public_text);
    EXPECT_TRUE(k) << k.error();
    return *k;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::SigningKey* key_ = nullptr;
  static inline test::SigningKey* other_ = nullptr;
  static inline std::string* prehashed_ = nullptr;
  static inline std::string* legacy_ = nullptr;
  static inline std::string* foreign_ = nullptr;
};

// Splits on '\n' only, so a '\r' before it stays at the end of its line; a last line without '\n'
// is still kept, and empty text gives no lines. "a\nb" gives {"a","b"} and "a\n" gives {"a"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Ends every line with end, the last one included, so join(lines_of(s)) gives back s whenever s
// ends in '\n'.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// The signature with its base64 line `index` decoded, changed by `edit`, and encoded again.
std::string edit_binary_line(const std::string& sig, size_t index,
                             const std::function<void(std::string&)>& edit) {
  // at throws when index is past the last line, so a bad index fails the test instead of reading
  // outside the vector.
  auto lines = lines_of(sig);
  std::string raw = base64_decode(lines.at(index));
  edit(raw);
  lines[index] = base64_encode(raw);
  return join(lines);
}

TEST_F(Minisign, SignatureTable) {
  std::string flipped_data = kData;
  // Turns byte 100, an 'x', into 'y': same length, one bit apart.
  flipped_data[100] ^= 0x01;
  const std::string& good = *prehashed_;
  const auto lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  // minisign's two forms: "ED" signs the file's digest, "Ed" the file itself.
  ASSERT_EQ(base64_decode(lines[1]).substr(0, 2), "ED");
  ASSERT_EQ(base64_decode(lines_of(*legacy_).at(1)).substr(0, 2), "Ed");

  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string error;  // empty: valid
  };
  const std::string malformed = "the signature is not a minisign signature file";
  const std::string mismatch = "the signature does not match the file";
  const std::string bad_comment = "the trusted comment does not match its signature";
  // The valid rows show what verification ignores: line-end style, a missing final newline and the
  // untrusted comment. In "another key under our key id", bytes 2 to 9 of our decoded signature
  // line overwrite the foreign one's, so the key id matches and only the signature check fails.
  // Setting byte 1 to 'd' turns "ED" into "Ed", so the file itself is checked instead of its
  // digest. The space before the extra CR leaves the trusted comment changed however the CR is
  // read.
  const std::vector<Case> cases = {
      {"prehashed", kData, good, ""},
      {"legacy", kData, *legacy_, ""},
      {"CRLF line ends", kData, join(lines, "\r\n"), ""},
      {"no final line end", kData, good.substr(0, good.size() - 1), ""},
      {"edited untrusted comment", kData,
       join({"untrusted comment: anything at all", lines[1], lines[2], lines[3]}), ""},
      {"flipped byte in the file, prehashed", flipped_data, good, mismatch},
      {"flipped byte in the file, legacy", flipped_data, *legacy_, mismatch},
      {"empty file", "", good, mismatch},
      {"another key", kData, *foreign_, "the signature was made with another key"},
      {"another key under our key id", kData,
       edit_binary_line(
           *foreign_, 1,
           [&](std::string& raw) { raw.replace(2, 8, base64_decode(lines[1]).substr(2, 8)); }),
       mismatch},
      {"flipped byte in the signature", kData,
       edit_binary_line(good, 1, [](std::string& raw) { raw[40] ^= 0x20; }), mismatch},
      {"prehashed signature read as legacy", kData,
       edit_binary_line(good, 1, [](std::string& raw) { raw[1] = 'd'; }), mismatch},
      {"unknown algorithm", kData,
       edit_binary_line(good, 1, [](std::string& raw) { raw[1] = 'X'; }),
       "the signature uses an unknown algorithm"},
      {"edited trusted comment", kData,
       join({lines[0], lines[1], "trusted comment: Zuvant Downloader 0.3.5", lines[3]}),
       bad_comment},
      {"trusted comment with a CR of its own", kData,
       join({lines[0], lines[1], lines[2] + " \r", lines[3]}), bad_comment},
      {"flipped byte in the global signature", kData,
       edit_binary_line(good, 3, [](std::string& raw) { raw[5] ^= 0x01; }), bad_comment},
      {"truncated global signature", kData,
       join({lines[0], lines[1], lines[2], lines[3].substr(0, 40)}), malformed},
      {"truncated signature line", kData,
       join({lines[0], lines[1].substr(0, 60), lines[2], lines[3]}), malformed},
      {"missing global signature", kData, join({lines[0], lines[1], lines[2]}), malformed},
      {"missing trusted comment", kData, join({lines[0], lines[1], lines[3]}), malformed},
      {"missing untrusted comment", kData, join({lines[1], lines[2], lines[3]}), malformed},
      {"extra line", kData, join({lines[0], lines[1], lines[2], lines[3], "more"}), malformed},
      {"signature line not base64", kData, join({lines[0], "!" + lines[1], lines[2], lines[3]}),
       malformed},
      {"empty signature", kData, "", malformed},
  };
  // Every case checks against this one key, so the other key's signature can only fail.
  const MinisignKey k = key();
  for (const Case& c : cases) {
    const auto r = verify_minisign(k, c.data, c.signature);
    if (c.error.empty()) {
      // ASSERT stops at the first failing row, and c.name in the message tells which row it was.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, kComment) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Checks that parse_minisign_key_file and decode_minisign_key agree on what they refuse;
// decode_minisign_key takes the whole two-line file in base64.
TEST_F(Minisign, PublicKeyForms) {
  const std::string& file = key_->public_text;
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  // The key id is shown in the comment as hex of its bytes in reverse order.
  const auto k = decode_minisign_key(key_->pubkey);
  ASSERT_TRUE(k) << k.error();
  std::string id_hex;
  // Walks key_id from its last byte to its first, writing each byte as two upper-case hex digits;
  // the loop ends once i reaches 0.
  for (size_t i = k->key_id.size(); i-- > 0;) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // >> 4 gives the high nibble and & 15 the low one, so the byte 0x0A becomes "0A".
    id_hex += kHex[k->key_id[i] >> 4];
    id_hex += kHex[k->key_id[i] & 15];
  }
  // minisign writes the number without leading zeros.
  id_hex.erase(0, std::min(id_hex.find_first_not_of('0'), id_hex.size() - 1));
  EXPECT_TRUE(lines[0].ends_with(" " + id_hex)) << lines[0] << " vs " << id_hex;
  // The base64 of the whole file: 152 characters when the key id's hex has all 16 digits.
  EXPECT_EQ(key_->pubkey, base64_encode(file));
  // Checked only with all 16 digits, because each dropped leading zero shortens the comment line
  // and so the base64 text.
  if (id_hex.size() == 16) {
    EXPECT_EQ(key_->pubkey.size(), 152u);
  }

  // Both parsers must accept CRLF line ends.
  EXPECT_TRUE(parse_minisign_key_file(join(lines, "\r\n")));
  EXPECT_TRUE(decode_minisign_key(base64_encode(join(lines, "\r\n"))));

  // Changes the key line's second decoded byte to 'D', giving a key of another algorithm.
  std::string not_ed = base64_decode(lines[1]);
  not_ed[1] = 'D';
  // Each text is tried as a file and, base64-encoded, as a key, and both forms must be refused;
  // "bare key line" has no line end, while "no comment line" has one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"bare key line", lines[1]},
      {"no comment line", join({lines[1]})},
      {"truncated key", join({lines[0], lines[1].substr(0, 40)})},
      {"another algorithm", join({lines[0], base64_encode(not_ed)})},
      {"a second key line", join({lines[0], lines[1], lines[1]})},
      {"empty", ""},
  };
  for (const auto& [name, text] : bad) {
    EXPECT_FALSE(parse_minisign_key_file(text)) << name;
    EXPECT_FALSE(decode_minisign_key(base64_encode(text))) << name;
  }
  EXPECT_FALSE(decode_minisign_key("not base64!"));
  // The full key text minus its last character must also be refused.
  EXPECT_FALSE(decode_minisign_key(key_->pubkey.substr(0, key_->pubkey.size() - 1)));
}

}  // namespace
}  // namespace zuvant
