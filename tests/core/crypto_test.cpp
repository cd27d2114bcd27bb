/*
 * Tests the note crypto layer: CryptoError texts, random values drawn through an injectable source
 * or draw function, authenticated sealing through encrypt and decrypt, and open_note, which turns
 * the three base64 texts of a note back into its text. Keys, salts and nonces are built as bytes
 * counting up from a chosen value, so expected results need no byte literals. sample_note seals
 * one text once, and each failure case copies it, changes one part, and compares the whole error
 * chain, outermost message first.
 */
#include "base64.hpp"
#include "crypto.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::crypto {

// Failure messages show the variant rather than raw bytes.
void PrintTo(const CryptoError& error, std::ostream* out) { *out << error.debug(); }

namespace {

using testing_support::bytes_of;
using testing_support::from_hex;

// Copies the span into the front of a fresh key; every caller passes exactly key_size bytes.
Key key_of(std::span<const std::uint8_t> bytes) {
    Key key;
    std::ranges::copy(bytes, key.bytes().begin());
    return key;
}

// Byte i is first + i wrapped to 8 bits, so counting_from<4>(0xFE) gives FE FF 00 01.
template <std::size_t Size>
std::array<std::uint8_t, Size> counting_from(std::uint8_t first) {
    std::array<std::uint8_t, Size> bytes{};
    for (std::size_t index = 0; index < Size; ++index) bytes[index] = static_cast<std::uint8_t>(first + index);
    return bytes;
}

// ---- CryptoError -------------------------------------------------------------------------

TEST(CryptoError, DisplayAndDebugTextsOfEachVariant) {
    const struct {
        CryptoError error;
        CryptoError::Kind kind;
        std::string_view display;
        std::string_view debug;
    } cases[] = {
        {CryptoError::encryption(), CryptoError::Kind::Encryption, "Encryption failed", "Encryption"},
        {CryptoError::decryption(), CryptoError::Kind::Decryption,
         "Decryption failed - wrong password or corrupted data", "Decryption"},
        {CryptoError::invalid_key(), CryptoError::Kind::InvalidKey, "Invalid key length", "InvalidKey"},
        {CryptoError::from_random_source(std::error_code(ENOSYS, std::generic_category())),
         CryptoError::Kind::RandomGeneration, "Failed to generate random bytes: Function not implemented",
         "RandomGeneration(\"Function not implemented\")"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.debug);
        EXPECT_EQ(test.error.kind(), test.kind);
        EXPECT_EQ(test.error.display(), test.display);
        EXPECT_EQ(test.error.debug(), test.debug);
        // As a cause, each variant becomes an Error whose message is its display text and which
        // has no cause of its own.
        const Error as_cause = test.error.to_error();
        EXPECT_EQ(as_cause.message(), test.display);
        EXPECT_EQ(as_cause.cause(), nullptr);
    }
}

// ---- Random values -----------------------------------------------------------------------

// A random source that hands out fixed bytes and records what it was asked for.
struct ScriptedSource {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> requests;

    // Every request gets the front of the same script, restarting at its first byte each time; a
    // request longer than the script keeps its tail as it was.
    RandomSource source() {
        return [this](std::span<std::uint8_t> out) -> std::expected<void, std::error_code> {
            requests.push_back(out.size());
            std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
            return {};
        };
    }
};

// Only the low six bits of a byte pick the character: 0x99 is 0b10011001, whose low six bits are
// 25, the same as 0x19, so both give 'Z'. The single request of 24 shows the whole password is
// drawn at once.
TEST(GeneratePassword, MapsEachByteByItsLowSixBits) {
    // Each pair of bytes differs only above bit 5, so both give the same character.
    ScriptedSource scripted{{0x00, 0x40, 0x80, 0xC0, 0x3F, 0x7F, 0xBF, 0xFF, 0x19, 0x99, 0x1A, 0x5A,
                             0x33, 0x34, 0xF4, 0x3D, 0x3E, 0x7E, 0x01, 0x41, 0x2B, 0xAB, 0x10, 0xD0},
                            {}};
    const auto password = generate_password(scripted.source());
    ASSERT_TRUE(password.has_value()) << password.error().debug();
    EXPECT_EQ(*password, "AAAA____ZZaaz009--BBrrQQ");
    EXPECT_EQ(scripted.requests, std::vector<std::size_t>{24});
}

// Salt and nonce share one script: the salt takes its first 16 bytes and the nonce all 24, and the
// recorded requests show exactly one draw each.
TEST(GenerateSaltAndNonce, ReturnTheSourceBytesFromOneRequestEach) {
    const auto drawn = counting_from<nonce_size>(0x80);
    ScriptedSource scripted{{drawn.begin(), drawn.end()}, {}};
    const auto salt = generate_salt(scripted.source());
    const auto nonce = generate_nonce(scripted.source());
    ASSERT_TRUE(salt.has_value() && nonce.has_value());
    EXPECT_EQ(*salt, counting_from<salt_size>(0x80));
    EXPECT_EQ(*nonce, counting_from<nonce_size>(0x80));
    EXPECT_EQ(scripted.requests, (std::vector<std::size_t>{16, 24}));
}

// Whatever value is being drawn, a failing source gives the same RandomGeneration error, carrying
// the system error code.
TEST(RandomValues, SourceFailureBecomesRandomGenerationWithTheSystemDescription) {
    const RandomSource failing = [](std::span<std::uint8_t>) -> std::expected<void, std::error_code> {
        return std::unexpected(std::error_code(ENOSYS, std::generic_category()));
    };
    const CryptoError expected = CryptoError::from_random_source(std::error_code(ENOSYS, std::generic_category()));
    EXPECT_EQ(generate_password(failing), std::unexpected(expected));
    EXPECT_EQ(generate_salt(failing), std::unexpected(expected));
    EXPECT_EQ(generate_nonce(failing), std::unexpected(expected));
    EXPECT_EQ(expected.display(), "Failed to generate random bytes: Function not implemented");
}

TEST(RandomValues, SystemSourceGivesFreshValuesOfTheRightShape) {
    const auto first_password = generate_password();
    const auto second_password = generate_password();
    ASSERT_TRUE(first_password.has_value() && second_password.has_value());
    for (const std::string& password : {*first_password, *second_password}) {
        EXPECT_EQ(password.size(), password_length);
        EXPECT_EQ(password.find_first_not_of(password_alphabet), std::string::npos) << password;
    }
    // Two draws from the default source differing is what shows it is not a fixed value.
    EXPECT_NE(*first_password, *second_password);
    EXPECT_NE(generate_salt(), generate_salt());
    EXPECT_NE(generate_nonce(), generate_nonce());
}

// A draw that hands out at most three bytes at a time, counting up, and is interrupted
// before every second one.
TEST(RandomValues, DrawsResumeAfterInterruptionsAndShortDraws) {
    std::size_t calls = 0;
    std::uint8_t next = 0;
    // Calls 0, 2, 4 and so on fail with EINTR; the others give at most three bytes, continuing the
    // count.
    const detail::RandomDraw draw = [&](std::uint8_t* buffer, std::size_t length) -> ssize_t {
        if (calls++ % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        const std::size_t drawn = std::min<std::size_t>(length, 3);
        for (std::size_t index = 0; index < drawn; ++index) buffer[index] = next++;
        return static_cast<ssize_t>(drawn);
    };
    std::array<std::uint8_t, 16> out{};
    ASSERT_TRUE(detail::fill_random(out, draw).has_value());
    // The bytes read 0 to 15 only if each draw resumes where the last one stopped and each
    // interruption is retried.
    EXPECT_EQ(out, counting_from<16>(0));
    EXPECT_EQ(calls, 12U);  // six draws (3+3+3+3+3+1), each after an interruption
}

TEST(RandomValues, DrawFailureIsReportedAsTheSystemError) {
    std::size_t calls = 0;
    // One byte, then a failure that is not retried.
    const detail::RandomDraw draw = [&](std::uint8_t* buffer, std::size_t) -> ssize_t {
        if (calls++ == 0) {
            buffer[0] = 0xAA;
            return 1;
        }
        errno = EIO;
        return -1;
    };
    std::array<std::uint8_t, 16> out{};
    const auto filled = detail::fill_random(out, draw);
    ASSERT_FALSE(filled.has_value());
    EXPECT_EQ(filled.error(), std::error_code(EIO, std::generic_category()));
    EXPECT_EQ(CryptoError::from_random_source(filled.error()).display(),
              "Failed to generate random bytes: Input/output error");
    EXPECT_EQ(calls, 2U);
}

// ---- Sealing and opening -----------------------------------------------------------------

// draft-irtf-cfrg-xchacha, section A.3.1. The vector has associated data, so it goes through
// the call that encrypt and decrypt make with none.
TEST(XChaCha20Poly1305, MatchesThePublishedTestVector) {
    const Key key = key_of(counting_from<key_size>(0x80));
    const Nonce nonce = counting_from<nonce_size>(0x40);
    const auto associated_data = from_hex("50515253c0c1c2c3c4c5c6c7");
    const auto plaintext = bytes_of(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    const auto expected = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");

    // detail::seal gives the ciphertext followed by its tag, and detail::open reverses it with the
    // same associated data.
    EXPECT_EQ(detail::seal(plaintext, associated_data, key, nonce), expected);
    EXPECT_EQ(detail::open(expected, associated_data, key, nonce), plaintext);
    // Our notes carry no associated data: the same bytes do not open without it.
    EXPECT_EQ(decrypt(expected, key, nonce), std::unexpected(CryptoError::decryption()));
}

TEST(XChaCha20Poly1305, SealedContentIsThePlaintextLengthPlusTheTag) {
    const Key key = key_of(counting_from<key_size>(1));
    const Nonce nonce = counting_from<nonce_size>(2);
    // Lengths around the 16-byte tag size, including empty text.
    for (const std::size_t length : {0UZ, 1UZ, 15UZ, 16UZ, 64UZ, 1000UZ}) {
        SCOPED_TRACE(length);
        const Bytes plaintext(length, 0x5A);
        const auto sealed = encrypt(plaintext, key, nonce);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(sealed->size(), length + tag_size);
        if (length > 0) {
            // The ciphertext prefix must not be the plaintext copied through; an empty prefix
            // would always match, so length 0 is skipped.
            EXPECT_FALSE(std::ranges::equal(std::span(*sealed).first(length), plaintext));
        }
        EXPECT_EQ(decrypt(*sealed, key, nonce), plaintext);
    }
}

TEST(XChaCha20Poly1305, SealedContentShorterThanTheTagIsRefused) {
    const Key key = key_of(counting_from<key_size>(1));
    const Nonce nonce = counting_from<nonce_size>(2);
    // Every length from 0 up to one below the tag is refused as a decryption error.
    for (std::size_t length = 0; length < tag_size; ++length) {
        EXPECT_EQ(decrypt(Bytes(length, 0), key, nonce), std::unexpected(CryptoError::decryption())) << length;
    }
}

// Every bit of the sealed content (ciphertext and tag), of the nonce and of the key matters.
TEST(XChaCha20Poly1305, AnySingleBitChangeIsRefused) {
    const Key key = key_of(counting_from<key_size>(1));
    const Nonce nonce = counting_from<nonce_size>(2);
    const auto sealed = encrypt(as_bytes("attack at dawn"), key, nonce);
    ASSERT_TRUE(sealed.has_value());
    const auto refused = std::unexpected(CryptoError::decryption());

    // bit / 8 picks the byte and bit % 8 the bit within it: bit 13 flips 0x20 in byte 1. The
    // 14-character message seals to 30 bytes, so there are 240 cases.
    for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
        Bytes changed = *sealed;
        changed[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        EXPECT_EQ(decrypt(changed, key, nonce), refused) << "sealed content bit " << bit;
    }
    for (std::size_t bit = 0; bit < nonce_size * 8; ++bit) {
        Nonce changed = nonce;
        changed[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        EXPECT_EQ(decrypt(*sealed, key, changed), refused) << "nonce bit " << bit;
    }
    for (std::size_t bit = 0; bit < key_size * 8; ++bit) {
        // Each round flips one bit in a new Key built from the original bytes, so the original key
        // stays unchanged for the rounds that follow.
        Key changed = key_of(key.bytes());
        changed.bytes()[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        EXPECT_EQ(decrypt(*sealed, changed, nonce), refused) << "key bit " << bit;
    }
}

// Address space without memory behind it: a span over it has the length of a message at the
// limit, and touching any byte would crash, which shows the length is refused unread.
class ReservedAddressSpace {
public:
    // PROT_NONE with MAP_NORESERVE reserves addresses with no memory behind them, so any read
    // faults.
    explicit ReservedAddressSpace(std::size_t size)
        : size_(size), address_(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    // Unmaps only what mmap actually reserved; on failure the address is MAP_FAILED.
    ~ReservedAddressSpace() {
        if (reserved()) munmap(address_, size_);
    }
    bool reserved() const { return address_ != MAP_FAILED; }
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(address_), size_}; }

private:
    std::size_t size_;
    void* address_;
};

TEST(XChaCha20Poly1305, MessagesAtTheLengthLimitAreRefusedWithoutBeingRead) {
    // encrypt gets exactly message_size_limit bytes and decrypt that many plus a tag; both must
    // refuse from the length alone, because reading any byte would crash the test.
    const ReservedAddressSpace space(message_size_limit + tag_size);
    if (!space.reserved()) GTEST_SKIP() << "cannot reserve 256 GiB of address space here";
    const Key key = key_of(counting_from<key_size>(1));
    const Nonce nonce = counting_from<nonce_size>(2);
    EXPECT_EQ(encrypt(space.bytes().first(message_size_limit), key, nonce),
              std::unexpected(CryptoError::encryption()));
    EXPECT_EQ(decrypt(space.bytes(), key, nonce), std::unexpected(CryptoError::decryption()));
}

// ---- The opening sequence ----------------------------------------------------------------

constexpr std::string_view note_password = "correct horse battery staple";
constexpr std::string_view note_text = "The quick brown fox";  // 19 bytes: 35 sealed, 48 base64

// The three base64 texts a stored note consists of.
struct NoteTexts {
    std::string content;
    std::string salt;
    std::string nonce;
};

// Seals as the create command does, with a given salt and nonce.
NoteTexts seal_note(std::string_view text, std::string_view password, const Salt& salt, const Nonce& nonce) {
    // The key comes from the password and salt, so a changed salt opens to a decryption failure,
    // not to a length error.
    const Key key = derive_key(password, salt);
    const auto sealed = encrypt(as_bytes(text), key, nonce);
    EXPECT_TRUE(sealed.has_value());
    return {encode_base64(*sealed), encode_base64(salt), encode_base64(nonce)};
}

// Built on the first call and kept, so its key is derived only once for all the tests that copy
// it.
const NoteTexts& sample_note() {
    static const NoteTexts note =
        seal_note(note_text, note_password, counting_from<salt_size>(0x10), counting_from<nonce_size>(0x30));
    return note;
}

Result<std::string> open(const NoteTexts& note, std::string_view password = note_password) {
    return open_note(note.content, note.salt, note.nonce, password);
}

// An error chain flattened outermost first, for comparing whole chains.
std::vector<std::string> chain_of(const Error& error) {
    std::vector<std::string> messages;
    // Follows cause() until it reaches null, so an error with no cause gives a single message.
    for (const Error* link = &error; link != nullptr; link = link->cause()) messages.push_back(link->message());
    return messages;
}

// The outer message comes from open_note, and the inner one is the display text of
// CryptoError::decryption.
constexpr std::string_view decrypt_failure = "Failed to decrypt note. Wrong password or corrupted data.";
constexpr std::string_view decryption_cause = "Decryption failed - wrong password or corrupted data";

TEST(OpenNote, OpensWhatWasSealed) {
    const Salt salt = counting_from<salt_size>(0xA0);
    const Nonce nonce = counting_from<nonce_size>(0xC0);
    // The NUL case gives its length explicitly, so the view is not cut short at the NUL; passwords
    // are used as given, blanks included.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "any password"},
        {"hello", ""},
        {"Grüße ⚠️ ✓ 日本語 🎉\nsecond line\r\n", "Pässwörd"},
        {std::string_view("NUL\0inside", 10), "  spaces kept  "},
    };
    for (const auto& [text, password] : cases) {
        SCOPED_TRACE(text);
        const NoteTexts note = seal_note(text, password, salt, nonce);
        const auto opened = open(note, password);
        ASSERT_TRUE(opened.has_value()) << chain_of(opened.error()).back();
        EXPECT_EQ(*opened, text);
    }
}

TEST(OpenNote, EncodedLengthsFollowTheSealedSizes) {
    const auto salt = generate_salt();
    const auto nonce = generate_nonce();
    ASSERT_TRUE(salt.has_value() && nonce.has_value());
    const std::string salt_text = encode_base64(*salt);
    const std::string nonce_text = encode_base64(*nonce);
    // 16 bytes leave a remainder of 1, giving 24 characters that end in "=="; 24 bytes divide by
    // three, giving 32 characters with no padding.
    EXPECT_EQ(salt_text.size(), 24U);
    EXPECT_TRUE(salt_text.ends_with("==")) << salt_text;
    EXPECT_EQ(nonce_text.size(), 32U);
    EXPECT_EQ(nonce_text.find('='), std::string::npos) << nonce_text;

    const Key key = derive_key("", *salt);
    for (std::size_t length = 0; length <= 6; ++length) {
        const auto sealed = encrypt(Bytes(length, 'x'), key, *nonce);
        ASSERT_TRUE(sealed.has_value());
        // The sealed size is length + tag_size, rounded up to whole groups of three: for length 0
        // that is 16 bytes, 4 * (18 / 3) = 24 characters.
        EXPECT_EQ(encode_base64(*sealed).size(), 4 * ((length + tag_size + 2) / 3)) << length;
    }
}

TEST(OpenNote, SealingTheSameTextTwiceGivesDifferentNotes) {
    const auto seal_fresh = [] {
        const auto salt = generate_salt();
        const auto nonce = generate_nonce();
        EXPECT_TRUE(salt.has_value() && nonce.has_value());
        return seal_note(note_text, note_password, *salt, *nonce);
    };
    const NoteTexts first = seal_fresh();
    const NoteTexts second = seal_fresh();
    EXPECT_NE(first.content, second.content);
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_EQ(open(first), note_text);
    EXPECT_EQ(open(second), note_text);
}

// The value of a base64 character, and the character with its lowest data bit set.
char with_low_bit_set(char character) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return alphabet[alphabet.find(character) | 1U];
}

// Decodes without error to a chosen length, so only the length check or decryption can refuse it.
std::string encoded_zeros(std::size_t length) { return encode_base64(Bytes(length, 0)); }

struct OpeningFailure {
    std::string_view name;
    std::function<void(NoteTexts&)> change;
    // An empty password means the sample note's own password.
    std::optional<std::string_view> password;
    std::vector<std::string> chain;
};

// The sample note is 48 base64 characters of content ending in one "=", a 24-character salt
// ending in "==" and a 32-character nonce.
const std::vector<OpeningFailure>& opening_failures() {
    // Across the combined cases, open_note decodes content, then salt, then nonce, checks the salt
    // length before the nonce length, and decrypts only after that. In the content, 35 sealed
    // bytes end in two trailing bits, so character 46 has a zero low bit; in the salt, one
    // leftover byte leaves four trailing bits in character 21.
    static const std::vector<OpeningFailure> cases = {
        {"content without its padding", [](NoteTexts& note) { note.content.pop_back(); }, {},
         {"Failed to decode encrypted content", "Invalid base64 length 47: not a multiple of 4"}},
        {"content in the URL-safe alphabet", [](NoteTexts& note) { note.content[0] = '-'; }, {},
         {"Failed to decode encrypted content", "Invalid base64 character 0x2D at offset 0"}},
        {"content with a line break inside", [](NoteTexts& note) { note.content.insert(20, "\n"); }, {},
         {"Failed to decode encrypted content", "Invalid base64 length 49: not a multiple of 4"}},
        {"content with non-zero trailing bits", [](NoteTexts& note) { note.content[46] = with_low_bit_set(note.content[46]); },
         {}, {"Failed to decode encrypted content", "Invalid base64 trailing bits at offset 46"}},
        {"salt without its padding", [](NoteTexts& note) { note.salt.resize(22); }, {},
         {"Failed to decode salt", "Invalid base64 length 22: not a multiple of 4"}},
        {"salt in the URL-safe alphabet", [](NoteTexts& note) { note.salt[3] = '_'; }, {},
         {"Failed to decode salt", "Invalid base64 character 0x5F at offset 3"}},
        {"salt with non-zero trailing bits", [](NoteTexts& note) { note.salt[21] = with_low_bit_set(note.salt[21]); }, {},
         {"Failed to decode salt", "Invalid base64 trailing bits at offset 21"}},
        {"nonce in the URL-safe alphabet", [](NoteTexts& note) { note.nonce[5] = '-'; }, {},
         {"Failed to decode nonce", "Invalid base64 character 0x2D at offset 5"}},
        {"nonce wrapped onto two lines",
         [](NoteTexts& note) {
             // Dropping the last character keeps the length at 32, so decoding gets past the
             // length check and fails on the line break.
             note.nonce.insert(16, "\n");
             note.nonce.pop_back();
         },
         {}, {"Failed to decode nonce", "Invalid base64 character 0x0A at offset 16"}},
        {"salt of 15 bytes", [](NoteTexts& note) { note.salt = encoded_zeros(15); }, {}, {"Invalid salt length"}},
        {"salt of 17 bytes", [](NoteTexts& note) { note.salt = encoded_zeros(17); }, {}, {"Invalid salt length"}},
        {"empty salt", [](NoteTexts& note) { note.salt.clear(); }, {}, {"Invalid salt length"}},
        {"nonce of 23 bytes", [](NoteTexts& note) { note.nonce = encoded_zeros(23); }, {}, {"Invalid nonce length"}},
        {"nonce of 25 bytes", [](NoteTexts& note) { note.nonce = encoded_zeros(25); }, {}, {"Invalid nonce length"}},
        {"salt and nonce both of the wrong length",
         [](NoteTexts& note) {
             // Both lengths are wrong, and only the salt is reported.
             note.salt = encoded_zeros(15);
             note.nonce = encoded_zeros(23);
         },
         {}, {"Invalid salt length"}},
        {"content and salt both undecodable",
         [](NoteTexts& note) {
             note.content = "not base64!";
             note.salt = "also not";
         },
         {}, {"Failed to decode encrypted content", "Invalid base64 length 11: not a multiple of 4"}},
        {"salt and nonce both undecodable",
         [](NoteTexts& note) {
             note.salt.pop_back();
             note.nonce.pop_back();
         },
         {}, {"Failed to decode salt", "Invalid base64 length 23: not a multiple of 4"}},
        {"undecodable nonce before a salt of the wrong length",
         [](NoteTexts& note) {
             // The nonce's decoding error wins over the salt's wrong length, so every decode runs
             // before any length check.
             note.salt = encoded_zeros(15);
             note.nonce.pop_back();
         },
         {}, {"Failed to decode nonce", "Invalid base64 length 31: not a multiple of 4"}},
        {"empty content", [](NoteTexts& note) { note.content.clear(); }, {},
         {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"content of 15 bytes", [](NoteTexts& note) { note.content = encoded_zeros(15); }, {},
         {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"content cut down to its tag",
         [](NoteTexts& note) {
             // Keeps only the last tag_size bytes: as long as the seal of an empty text, but with
             // a tag that does not match, so decryption is what refuses it.
             const Bytes sealed = decode_base64(note.content).value();
             note.content = encode_base64(std::span(sealed).last(tag_size));
         },
         {}, {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"wrong password", [](NoteTexts&) {}, "correct horse battery stapl",
         {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"password differing only in case", [](NoteTexts&) {}, "Correct horse battery staple",
         {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"password with a trailing blank", [](NoteTexts&) {}, "correct horse battery staple ",
         {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"salt of another note", [](NoteTexts& note) { note.salt = encoded_zeros(16); }, {},
         {std::string(decrypt_failure), std::string(decryption_cause)}},
        {"nonce of another note", [](NoteTexts& note) { note.nonce = encoded_zeros(24); }, {},
         {std::string(decrypt_failure), std::string(decryption_cause)}},
    };
    return cases;
}

TEST(OpenNote, EachFailureCarriesTheMessageOfItsStep) {
    for (const OpeningFailure& failure : opening_failures()) {
        SCOPED_TRACE(failure.name);
        NoteTexts note = sample_note();
        failure.change(note);
        const auto opened = open(note, failure.password.value_or(note_password));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(chain_of(opened.error()), failure.chain);
    }
}

TEST(OpenNote, SampleNoteOpens) { EXPECT_EQ(open(sample_note()), note_text); }

// Each byte of the decoded content (ciphertext and tag), salt and nonce, changed one at a
// time and encoded again: all open to the same decryption failure.
TEST(OpenNote, ChangingAnyByteOfTheNoteIsRefused) {
    const std::vector<std::string> expected = {std::string(decrypt_failure), std::string(decryption_cause)};
    // The field is chosen by a member pointer. After its byte is flipped, the value is encoded
    // again as canonical base64, so decoding and the length checks pass and only decryption can
    // refuse it.
    const auto each_byte_changed = [&](std::string NoteTexts::*field) {
        const auto decoded = decode_base64(sample_note().*field);
        ASSERT_TRUE(decoded.has_value());
        for (std::size_t index = 0; index < decoded->size(); ++index) {
            Bytes changed = *decoded;
            changed[index] ^= static_cast<std::uint8_t>(1U << (index % 8));
            NoteTexts note = sample_note();
            note.*field = encode_base64(changed);
            const auto opened = open(note);
            ASSERT_FALSE(opened.has_value()) << "byte " << index;
            EXPECT_EQ(chain_of(opened.error()), expected) << "byte " << index;
        }
    };
    each_byte_changed(&NoteTexts::content);
    each_byte_changed(&NoteTexts::salt);
    each_byte_changed(&NoteTexts::nonce);
}

// 0xFF is never valid in UTF-8: decryption succeeds, and the check afterwards refuses the text at
// the third byte.
TEST(OpenNote, PlaintextThatIsNotUtf8IsRefused) {
    const NoteTexts note =
        seal_note("ok\xFF", note_password, counting_from<salt_size>(0x10), counting_from<nonce_size>(0x30));
    const auto opened = open(note);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(chain_of(opened.error()), (std::vector<std::string>{"Decrypted content is not valid UTF-8",
                                                                  "invalid UTF-8 sequence at byte offset 2"}));
}

}  // namespace
}  // namespace quillbox::crypto
