/*
 * Makes minisign key pairs and signatures by running the minisign program named by ZUVANT_MINISIGN
 * through run_program, and converts to and from standard base64 with libsodium. Signing writes the
 * data to a temporary file, has minisign write the signature beside it, and returns that file's
 * text.
 */
#include "support/signing.h"

#include <sodium.h>

#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant::test {

namespace {

// The program path goes in front as argv[0]; any other exit than 0, including the -1 of a timeout
// or a signal, throws with the program's messages.
void run_minisign(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.args.insert(o.args.begin(), ZUVANT_MINISIGN);
  o.limit = std::chrono::seconds(20);
  const auto r = run_program(ZUVANT_MINISIGN, o);
  if (r.exit_code != 0) throw std::runtime_error("minisign failed: " + r.err + r.out);
}

}  // namespace

SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey k;
  k.public_file = dir / (name + ".pub");
  k.secret_file = dir / (name + ".key");
  run_minisign({"-G", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  k.public_text = read_text(k.public_file);
  // The base64 covers the whole text of the public-key file, not only the key.
  k.pubkey = base64_encode(k.public_text);
  return k;
}

std::string sign_data(const SigningKey& key, std::string_view data,
                      const std::string& trusted_comment, bool legacy) {
  // The temporary directory and both files are removed when the function returns, after the
  // signature has been read.
  const TempDir dir;
  const auto file = dir / "data";
  const auto sig = dir / "data.minisig";
  write_text(file, data);
  std::vector<std::string> args = {"-S",         "-s",          key.secret_file.string(),
                                   "-m",         file.string(), "-x",
                                   sig.string(), "-t",          trusted_comment};
  if (legacy) args.push_back("-l");
  run_minisign(std::move(args));
  return read_text(sig);
}

std::string base64_encode(std::string_view bytes) {
  // The encoded length includes a terminating NUL: 3 bytes give 4 characters plus the NUL, 5 in
  // all, cut back to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_decode(std::string_view text) {
  // Decoded data is never longer than its base64 text, so this buffer is always large enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // libsodium stops at the first character it cannot use; checking `end` rejects trailing text
  // instead of returning only the part before it. No characters are ignored, so whitespace also
  // fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw std::runtime_error("bad base64");
  }
  out.resize(len);
  return out;
}

}  // namespace zuvant::test
