// minisign's files as the signed lists use them, against files that minisign itself made.

#include <gtest/gtest.h>

#include "engine/minisign.h"
#include "tests/support/signing.h"

using namespace testing_support;

namespace {

// Returns a view into keep, so the caller's vector must outlive the span. Content goes in as
// blocks of 7 bytes, the last one shorter: 16 bytes arrive as 7, 7 and 2. Minisign's prehashed
// form signs a BLAKE2b-512 hash of the content and its legacy form the content itself, so the flag
// has to match the signature being checked.
std::span<const std::uint8_t> signedBytesOf(const std::string& content, bool prehashed,
                                            std::vector<std::uint8_t>& keep) {
  engine::SignedContent signedContent(prehashed);
  // in blocks, as a body arrives
  for (std::size_t at = 0; at < content.size(); at += 7) {
    std::string_view block = std::string_view(content).substr(at, 7);
    signedContent.add(std::as_bytes(std::span(block.data(), block.size())));
  }
  keep = signedContent.finish();
  return keep;
}

// Runs the whole path from texts to verdict. If the key or signature does not decode, the EXPECT
// has already failed the test, and the value returned merely ends the call without dereferencing
// an error.
engine::SignatureCheck check(const std::string& publicKey, const std::string& signatureFile,
                             const std::string& content) {
  auto key = engine::decodePublicKey(publicKey);
  auto signature = engine::decodeSignature(signatureFile);
  EXPECT_TRUE(key.ok() && signature.ok());
  if (!key.ok() || !signature.ok()) return engine::SignatureCheck::contentChanged;
  // Declared in this scope because checkSignature reads the bytes through the span that
  // signedBytesOf returns.
  std::vector<std::uint8_t> keep;
  return engine::checkSignature(*key, *signature,
                                signedBytesOf(content, signature->prehashed, keep));
}

}  // namespace

// The prehashed file was made with kestrel-publish's trusted comment (minisign -S -t ...), the
// legacy one with minisign's own (minisign -S -l).
TEST(Minisign, ItsOwnSignaturesVerifyInBothForms) {
  for (const char* file : {keys::minisignSignature, keys::minisignLegacySignature}) {
    EXPECT_EQ(check(publisherPublicKey(), file, keys::minisignSignedList),
              engine::SignatureCheck::valid);
    std::string changed = keys::minisignSignedList;
    // Flips the lowest bit of one byte. The length stays the same, so the difference has to be
    // found by the signature check itself.
    changed[10] ^= 1;
    EXPECT_EQ(check(publisherPublicKey(), file, changed), engine::SignatureCheck::contentChanged);
    // The content is intact here, so the verdict must name the key as the cause and not report
    // changed content.
    EXPECT_EQ(check(otherPublicKey(), file, keys::minisignSignedList),
              engine::SignatureCheck::otherKey);
  }
  auto signature = engine::decodeSignature(keys::minisignSignature);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(signature->prehashed);
  EXPECT_EQ(signature->trustedComment,
            "timestamp:1700000000\tfile:minisign-signed.json\tlist:/patch/launcher/filelist.json"
            "\thashed");
  EXPECT_FALSE(engine::decodeSignature(keys::minisignLegacySignature)->prehashed);
}

TEST(Minisign, OurSignaturesAreMinisignsBytesForBytes) {
  // Ed25519 is deterministic: the same key, content and comment make minisign's own file, but
  // for the untrusted comment.
  std::string ours = signatureWithComment(
      keys::minisignSignedList,
      "timestamp:1700000000\tfile:minisign-signed.json\tlist:/patch/launcher/filelist.json"
      "\thashed");
  std::string theirs = keys::minisignSignature;
  // Cutting at the first line break leaves out the untrusted comment, the one line that no
  // signature covers. The signature, the trusted comment and the signature over both are compared.
  EXPECT_EQ(ours.substr(ours.find('\n')), theirs.substr(theirs.find('\n')));
}

TEST(Minisign, KeysAndKeyIDs) {
  auto key = engine::decodePublicKey(publisherPublicKey());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(engine::encodePublicKey(*key), publisherPublicKey());
  // as minisign names it in the .pub file's comment
  std::string file = keys::publisherPublicKeyFile;
  EXPECT_NE(file.find("minisign public key " + engine::keyIDText(key->id)), std::string::npos);
  EXPECT_EQ(secretKey(keys::publisherSecretKey).id, key->id);

  // Covers wrong lengths, stray padding, a trailing space, a missing first character and a
  // complete .pub file instead of its key line. In "RWZ" the third character has the value 25,
  // binary 011001. Its upper four bits complete the second byte as 0x66, "f", so the base64 is
  // sound and just the algorithm mark is wrong.
  for (const std::string& bad :
       {std::string(), std::string("RW"), publisherPublicKey() + "=", publisherPublicKey() + " ",
        publisherPublicKey().substr(1), "RWZ" + publisherPublicKey().substr(3),  // "Ef", not "Ed"
        std::string(keys::publisherPublicKeyFile)}) {
    EXPECT_FALSE(engine::decodePublicKey(bad).ok()) << bad;
  }
}

TEST(Minisign, SignatureFilesThatAreNotOne) {
  const std::string good = keys::minisignSignature;
  std::string lines[4];
  std::size_t at = 0;
  // Splits the good file into its four lines without their line breaks, so that the cases can
  // drop, swap or alter one line and leave the others valid.
  for (std::string& line : lines) {
    std::size_t end = good.find('\n', at);
    line = good.substr(at, end - at);
    at = end + 1;
  }
  auto join = [](std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) text += part + "\n";
    return text;
  };
  const std::string unknownAlgorithm = [&] {
    // The changed line is still base64 of the same length. It passes the checks of the form and
    // reaches the check of the algorithm, which has a message of its own.
    std::string line = lines[1];
    line[1] = 'V';  // "EV.." instead of "ED.."
    return line;
  }();
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string notMinisign = "imza dosyası minisign biçiminde değil";
  // All but the last case break the form: a missing, swapped or extra line, a wrong comment
  // prefix, a leading space or a wrong length. lines[3].substr(4) removes one base64 group, so the
  // rest still decodes, but to 61 bytes instead of 64.
  const Case cases[] = {
      {"", notMinisign},
      {join({lines[0], lines[1], lines[2]}), notMinisign},
      {join({lines[1], lines[0], lines[2], lines[3]}), notMinisign},
      {join({"comment: x", lines[1], lines[2], lines[3]}), notMinisign},
      {join({lines[0], lines[1], "trusted: x", lines[3]}), notMinisign},
      {join({lines[0], lines[1] + "AAAA", lines[2], lines[3]}), notMinisign},
      {join({lines[0], lines[1], lines[2], lines[3].substr(4)}), notMinisign},
      {join({lines[0], " " + lines[1], lines[2], lines[3]}), notMinisign},
      {join({lines[0], lines[1], lines[2], lines[3], "more"}), notMinisign},
      {join({lines[0], unknownAlgorithm, lines[2], lines[3]}),
       "imza bilinmeyen bir algoritmayla yapılmış"},
  };
  for (const Case& c : cases) {
    auto signature = engine::decodeSignature(c.text);
    ASSERT_FALSE(signature.ok()) << c.text;
    EXPECT_EQ(signature.error().message, c.error) << c.text;
  }
  // CR LF line ends and blank lines at the end are what editors make of it
  std::string crlf =
      lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n\n";
  // The trusted comment is signed, so a CR left at its end would change the signed text. A valid
  // result shows that the line ends are removed before the check.
  EXPECT_EQ(check(publisherPublicKey(), crlf, keys::minisignSignedList),
            engine::SignatureCheck::valid);
}

TEST(Minisign, TheTrustedCommentIsSignedToo) {
  std::string file = keys::minisignSignature;
  // Replaces ten digits with ten others and leaves the content and its own signature alone. The
  // result must therefore be commentChanged and not contentChanged.
  file.replace(file.find("1700000000"), 10, "1800000000");
  EXPECT_EQ(check(publisherPublicKey(), file, keys::minisignSignedList),
            engine::SignatureCheck::commentChanged);
}

TEST(Minisign, TimestampsInTheTrustedComment) {
  struct Case {
    const char* comment;
    std::optional<std::uint64_t> timestamp;
  };
  // Fields are separated by tabs, so a timestamp after a space is part of the field before it.
  // 9999999999999999999 is past the signed 64-bit maximum but below 2^64, so it must be read as
  // unsigned. A sign, a space or a trailing letter makes the field no timestamp at all.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:filelist.json\thashed", 1700000000},
      {"timestamp:0", 0},
      {"file:x\ttimestamp:42", 42},
      {"timestamp:9999999999999999999", 9999999999999999999u},
      {"timestamp:99999999999999999999", std::nullopt},  // past 2^64
      {"timestamp:", std::nullopt},
      {"timestamp:12a", std::nullopt},
      {"timestamp: 12", std::nullopt},
      {"timestamp:-12", std::nullopt},
      {"file:x timestamp:12", std::nullopt},
      {"Timestamp:12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::signedTimestamp(c.comment), c.timestamp) << c.comment;
  }
}

TEST(Minisign, ListPathsInTheTrustedComment) {
  struct Case {
    const char* comment;
    std::optional<std::string> path;
  };
  // The path is returned as written, with %20 not decoded, and the first of two list fields
  // counts. "list:" gives an empty path, which is distinct from nullopt for a comment without the
  // field. In "file:list:/x" the prefix is not at the start of a field and does not count.
  const Case cases[] = {
      {"timestamp:1\tfile:filelist.json\tlist:/patch/launcher/filelist.json\thashed",
       "/patch/launcher/filelist.json"},
      {"list:/a%20b?c", "/a%20b?c"},
      {"list:/first\tlist:/second", "/first"},
      {"list:", ""},
      {"timestamp:1\tfile:filelist.json\thashed", std::nullopt},
      {"file:list:/x", std::nullopt},
      {"timestamp:1 list:/x", std::nullopt},
      {"List:/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::signedListPath(c.comment), c.path) << c.comment;
  }
}

TEST(Minisign, SecretKeys) {
  // The answer has three states: false for a key that can be decoded without a password, as here,
  // and nullopt for text that is not a secret key.
  EXPECT_EQ(engine::secretKeyNeedsPassword(keys::publisherSecretKey), false);
  EXPECT_EQ(engine::secretKeyNeedsPassword(keys::publisherPublicKeyFile), std::nullopt);
  EXPECT_FALSE(engine::decodeSecretKey(keys::minisignSignature, "").ok());

  // A signature made with the decoded key verifies under its public key.
  auto key = engine::decodeSecretKey(keys::otherSecretKey, "");
  ASSERT_TRUE(key.ok());
  std::string content = "content";
  auto signature = engine::signContent(
      *key, std::as_bytes(std::span(content.data(), content.size())), "timestamp:1");
  std::vector<std::uint8_t> keep;
  auto publicKey = engine::decodePublicKey(otherPublicKey());
  ASSERT_TRUE(publicKey.ok());
  // Passing true selects the prehashed form, which has to agree with the form that signContent
  // produces.
  EXPECT_EQ(engine::checkSignature(*publicKey, signature, signedBytesOf(content, true, keep)),
            engine::SignatureCheck::valid);

  // One byte of the secret half changed: the key no longer matches its public half.
  std::string damaged = keys::otherSecretKey;
  // Finds the start of the second line, which holds the key, so the offset below does not depend
  // on the length of the comment line.
  std::size_t line = damaged.find('\n') + 1;
  // Writes "A", or "B" if "A" is already there, so the character is sure to change and the line
  // remains base64. The refusal then has to come from checking the key's content.
  damaged[line + 140] = damaged[line + 140] == 'A' ? 'B' : 'A';
  auto refused = engine::decodeSecretKey(damaged, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("damaged"), std::string::npos) << refused.error().message;
}
