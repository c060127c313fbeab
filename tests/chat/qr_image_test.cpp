// QR images: written PNGs decode back (with zxing-cpp and with zbarimg), images
// from other tools and formats import, bad images give their messages, and
// only bounded regular files are read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "discovery_support.h"
#include "secure_chat/qr/contact_qr.h"

namespace korvane::secure_chat::qr {
namespace {

using test::read_text;
using test::write_text;

// Width, height, bit depth and colour type from a PNG's header.
struct PngHeader {
  // The zero defaults mark a file that is no PNG: png_header returns them unchanged, so every
  // later comparison with a real width or a depth of 8 fails without reading past the end.
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
};
PngHeader png_header(const std::string& bytes) {
  // PNG stores its integers big-endian. Each byte goes through unsigned char because a plain char
  // of 0x80 or more can be negative and would set all the higher bits. The bytes 00 00 01 E8, for
  // example, give 256 + 232 = 488.
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(
        static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
        static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
  };
  // The highest index read below is 25, so 26 bytes are enough. The compare starts at 1 because
  // the signature opens with the byte 0x89 before the letters PNG.
  if (bytes.size() < 26 || bytes.compare(1, 3, "PNG") != 0) return {};
  // After the 8-byte signature and the 8 bytes of chunk length and type, the IHDR data starts at
  // 16: width at 16, height at 20, then one byte each for depth and colour type.
  return {be32(16), be32(20), bytes[24], bytes[25]};
}

// Returns what the command wrote to stdout, or an empty string when the pipe cannot be opened. The
// exit status is dropped, so a failing command shows up only through the text the caller compares.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The shell's own "command -v" does the lookup, so the program itself is not run. Tests that need
// an outside tool ask here first and skip when it is absent.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class QrImages : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return home.root() + "/" + name; }
  test::ChatHome home;
};

TEST_F(QrImages, GeneratedCardDecodesBackWithBothDecoders) {
  // The network id goes in with upper-case letters and is expected in lower case, both in the card
  // text and in the decoded contact.
  const auto path = generate_contact_qr("a1b2c3d4e5", "Alice", "10.20.30.5", 9994, "3F5A9C2E71D04B68");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path.value(), contacts_qr_path());
  EXPECT_EQ(std::filesystem::path(path.value()).filename(), "my-secure-chat-qr.png");

  // The exact text matters, because zbarimg's output is compared with it as a whole below. The
  // keys stand in alphabetical order and there are no spaces, so a change in how the card is
  // serialised fails here.
  const std::string card = R"({"ip":"10.20.30.5","name":"Alice","networkId":"3f5a9c2e71d04b68","peerId":"a1b2c3d4e5",)"
                           R"("port":9994,"type":"korvane-secure-chat-contact","v":1})";
  const auto bytes = read_text(path.value()).value();
  const PngHeader h = png_header(bytes);
  EXPECT_EQ(h.depth, 8);
  EXPECT_EQ(h.colour, 0);  // greyscale
  // The image follows the symbol the encoder picks for exactly this text.
  const auto expected = render_qr(card);
  ASSERT_TRUE(expected);
  EXPECT_EQ(h.width, static_cast<uint32_t>(expected.value().width));
  EXPECT_EQ(h.height, h.width);

  const auto decoded = decode_contact_qr_image(path.value());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded.value().peer_id, "a1b2c3d4e5");
  EXPECT_EQ(decoded.value().name, "Alice");
  EXPECT_EQ(decoded.value().ip, "10.20.30.5");
  EXPECT_EQ(decoded.value().port, 9994);
  EXPECT_EQ(decoded.value().network_id, "3f5a9c2e71d04b68");

  // The skip comes last on purpose: it leaves the test at once, and by then the PNG header and our
  // own decoder have already been checked.
  if (!have("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  // The whole output is compared, so a trailing newline from the tool would count as a difference.
  // The quotes around the path keep the shell from splitting it.
  EXPECT_EQ(run_capture("zbarimg --quiet --raw -Sbinary '" + path.value() + "' 2>/dev/null"), card);
}

TEST_F(QrImages, NonAsciiNameSurvivesTheCode) {
  // Covers three things at once: a name with two-byte and three-byte UTF-8 characters, an address
  // whose "/8" must be gone after decoding, and a card made with an empty network id.
  ASSERT_TRUE(generate_contact_qr("a1b2c3d4e5", "Zo\u00EB \u65E5\u672C", "10.0.0.1/8", 1, ""));
  const auto decoded = decode_contact_qr_image(contacts_qr_path());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded.value().name, "Zo\u00EB \u65E5\u672C");
  EXPECT_EQ(decoded.value().ip, "10.0.0.1");
}

TEST_F(QrImages, SizeRule) {
  struct Case {
    size_t length;
    int side;  // (modules + 8) * 8
  };
  // Level M byte capacities: version 1 holds 14, version 3 holds 42, version 4 holds 62.
  const Case cases[] = {{1, (21 + 8) * 8}, {14, (21 + 8) * 8}, {40, 296}, {42, 296}, {43, (33 + 8) * 8}};
  for (const auto& c : cases) {
    const auto image = render_qr(std::string(c.length, 'x'));
    ASSERT_TRUE(image) << c.length;
    EXPECT_EQ(image.value().width, c.side) << c.length;
    EXPECT_EQ(image.value().height, c.side) << c.length;
    // Quiet zone white, first finder module black.
    EXPECT_EQ(image.value().pixels[0], 255);
    // The quiet zone is 4 * 8 = 32 pixels wide, so the symbol's first pixel is at row 32, column
    // 32. In a 232-pixel image that is index 32 * 232 + 32 = 7456. The pixel diagonally before it
    // must still be white.
    EXPECT_EQ(image.value().pixels[static_cast<size_t>(32) * c.side + 32], 0);
    EXPECT_EQ(image.value().pixels[static_cast<size_t>(31) * c.side + 31], 255);
  }
  // 3000 bytes exceed what the largest QR version holds at any correction level, so an error
  // message is the only right result.
  EXPECT_FALSE(render_qr(std::string(3000, 'x')).error().empty());
}

TEST_F(QrImages, CodeFromTheQrencodeToolImportsInEveryFormat) {
  if (!have("qrencode")) GTEST_SKIP() << "qrencode is not installed";
  // This card has no port, network id or version field and its peer id is in upper case, so the
  // import must cope with the absent fields and lower the id.
  const std::string card =
      R"({"type":"korvane-secure-chat-contact","peerId":"E60C4A7D21","ip":"127.0.0.2","name":"Echo"})";
  write_text(file("card.txt"), card);
  // Level L, 5-pixel modules and a margin of 2 all differ from what render_qr draws, so the reader
  // cannot lean on our own geometry. The card is fed from a file, which keeps its double quotes
  // away from the shell.
  ASSERT_EQ(std::system(("qrencode -l L -s 5 -m 2 -o '" + file("code.png") + "' < '" + file("card.txt") + "'").c_str()),
            0);
  const auto stored = import_contact_from_qr("", file("code.png"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored.value().peer_id, "e60c4a7d21");
  EXPECT_EQ(stored.value().name, "Echo");
  EXPECT_EQ(contacts::load_contacts().size(), 1u);

  if (!have("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  // The formats stress different things: JPEG is lossy and blurs the module edges, and GIF stores
  // palette indexes instead of grey values.
  for (const char* ext : {"jpg", "bmp", "gif"}) {
    const std::string other = file(std::string("code.") + ext);
    ASSERT_EQ(std::system(("convert '" + file("code.png") + "' '" + other + "'").c_str()), 0) << ext;
    const auto read = decode_contact_qr_image(other);
    ASSERT_TRUE(read) << ext << ": " << read.error();
    EXPECT_EQ(read.value().ip, "127.0.0.2") << ext;
  }
}

TEST_F(QrImages, BadImagesGiveTheirMessages) {
  const auto starts = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };

  // A blank picture.
  GreyImage blank{200, 200, std::vector<uint8_t>(200 * 200, 255)};
  write_text(file("blank.png"), encode_png(blank).value());
  EXPECT_EQ(decode_contact_qr_image(file("blank.png")).error(), "No QR code found in image");

  // A code whose text is not JSON.
  write_text(file("text.png"), encode_png(render_qr("hello there").value()).value());
  const auto not_json = decode_contact_qr_image(file("text.png")).error();
  EXPECT_TRUE(starts(not_json, "QR content is not valid JSON: ")) << not_json;

  // JSON, but not a card.
  write_text(file("other.png"), encode_png(render_qr(R"({"type":"x"})").value()).value());
  EXPECT_EQ(decode_contact_qr_image(file("other.png")).error(), "Not a Korvane secure chat contact QR");

  // A corrupt file, a truncated PNG, a missing one and an empty one.
  write_text(file("corrupt.png"), "\x89PNG\r\n\x1a\n garbage that is no image");
  const auto whole = encode_png(render_qr("hello").value()).value();
  write_text(file("short.png"), whole.substr(0, whole.size() / 2));
  write_text(file("empty.png"), "");
  // The prefix "Failed to open image: " is 22 characters long, so a size above 22 means that some
  // reason follows it.
  for (const char* name : {"corrupt.png", "short.png", "missing.png", "empty.png"}) {
    const auto message = decode_contact_qr_image(file(name)).error();
    EXPECT_TRUE(starts(message, "Failed to open image: ") && message.size() > 22) << name << ": " << message;
  }
}

TEST_F(QrImages, DamagedCodeIsReportedAsADecodeFailure) {
  auto image = render_qr(R"({"type":"korvane-secure-chat-contact","peerId":"a1b2c3d4e5","ip":"10.0.0.1"})").value();
  // Flip a third of the data modules, far beyond what error correction repairs,
  // keeping the finder, timing and alignment patterns and the format bits.
  const int side = image.width;
  // Undoes the size rule: a 360-pixel side gives 360 / 8 - 8 = 37 modules. The loops then run from
  // 9 to 27, which stays clear of the 7-module finders, their separators and the format bits in
  // row and column 8.
  const int modules = side / 8 - 8;
  for (int my = 9; my < modules - 9; ++my) {
    for (int mx = 9; mx < modules - 9; ++mx) {
      if ((mx + my) % 3 != 0 || mx == 6 || my == 6) continue;
      // Adding 4 skips the quiet zone, and the factor 8 turns modules into pixels: module 9 covers
      // pixels 104 to 111. The XOR with 0xFF swaps 0 and 255, so the whole module changes colour.
      for (int y = (my + 4) * 8; y < (my + 5) * 8; ++y) {
        for (int x = (mx + 4) * 8; x < (mx + 5) * 8; ++x) image.pixels[static_cast<size_t>(y) * side + x] ^= 0xFF;
      }
    }
  }
  write_text(file("damaged.png"), encode_png(image).value());
  const auto message = decode_contact_qr_image(file("damaged.png")).error();
  EXPECT_EQ(message.rfind("Failed to decode QR: ChecksumError", 0), 0u) << message;
}

TEST_F(QrImages, OnlyRegularFilesOfBoundedSizeAreRead) {
  const auto code =
      encode_png(render_qr(R"({"type":"korvane-secure-chat-contact","peerId":"a1b2c3d4e5","ip":"10.0.0.1"})").value())
          .value();
  write_text(file("code.png"), code);
  // A FIFO nobody writes to would hold a blocking open for ever.
  ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(file("folder.png")));
  {
    // Sparse: 33 MiB long, no disk used, never read.
    std::FILE* big = std::fopen(file("big.png").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    // 33 << 20 is 34603008 bytes, just over the limit of 32 MiB, which is 33554432. ftruncate sets
    // the length without writing any data.
    ASSERT_EQ(::ftruncate(::fileno(big), 33 << 20), 0);
    std::fclose(big);
  }
  // A link to a regular file has to be followed, so the check for a regular file must look at the
  // target and not at the link itself.
  std::filesystem::create_symlink(file("code.png"), file("link.png"));
  const struct {
    std::string path, message;  // message empty: the card is read
  } cases[] = {
      {file("fifo.png"), "Failed to open image: not a regular file"},
      {file("folder.png"), "Failed to open image: not a regular file"},
      {"/dev/zero", "Failed to open image: not a regular file"},
      {file("big.png"), "Failed to open image: larger than 32 MiB"},
      {file("missing.png"), "Failed to open image: No such file or directory"},
      {file("link.png"), ""},
  };
  for (const auto& c : cases) {
    const auto read = decode_contact_qr_image(c.path);
    // One comparison serves both outcomes: it relies on error() being empty when the read
    // succeeded, which is what the link.png case expects.
    EXPECT_EQ(read.error(), c.message) << c.path;
    if (read) {
      EXPECT_EQ(read.value().peer_id, "a1b2c3d4e5");
    }
  }
}

TEST_F(QrImages, PictureTooLargeToDecodeIsRefusedBeforeDecoding) {
  // Small on disk, 41 million pixels once decoded.
  GreyImage huge{6400, 6400, std::vector<uint8_t>(static_cast<size_t>(6400) * 6400, 255)};
  write_text(file("huge.png"), encode_png(huge).value());
  huge.pixels = {};
  EXPECT_EQ(decode_contact_qr_image(file("huge.png")).error(), "Failed to open image: 6400x6400 pixels is too large");
}

TEST_F(QrImages, WrittenPngFollowsTheUmask) {
  // umask can be read only by setting it, so this call fetches the old value for the restore at
  // the end. The mask belongs to the whole process and would otherwise carry over into later
  // tests.
  const mode_t saved = ::umask(022);
  // Each mode is 0666 with the mask's bits removed, such as 0666 & ~022 = 0644. The rounds write
  // to the same path, so the second must end with 0644 although the first left a file with 0600.
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}, {002, 0664}}) {
    ::umask(mask);
    const auto path = generate_contact_qr("a1b2c3d4e5", "Alice", "10.20.30.5", 9994, "");
    ASSERT_TRUE(path) << path.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mask;
  }
  ::umask(saved);
}

TEST_F(QrImages, WriteFailureMessage) {
  // A regular file in the directory's place makes the write fail even for root, which a permission
  // bit would not. It works only while the directory does not exist yet.
  write_text(APPLICATION_HOME, "a file where the directory belongs");
  const auto path = generate_contact_qr("a1b2c3d4e5", "Alice", "10.20.30.5", 9994, "");
  EXPECT_EQ(path.error().rfind("Failed to write QR image: ", 0), 0u) << path.error();
}

}  // namespace
}  // namespace korvane::secure_chat::qr
