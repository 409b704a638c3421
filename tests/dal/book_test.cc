// The text and EPUB books: reading order, joining, overview rules, and a written EPUB checked by
// epubcheck and read back with libzip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <zip.h>

#include "dal/book_index.h"
#include "dal/epub/fetch.h"
#include "dal/epub/impl/service_impl.h"
#include "dal/txt/impl/service_impl.h"
#include "support/store_helpers.h"
#include "utils/clock/clock.h"

namespace trawlmate::dal {
namespace {

// Drives the text and EPUB book writers with rows sent out of reading order, each with an index
// path, and compares the finished book with what a reader should see. The text book is checked as
// one string. An EPUB is written to a temporary directory, and single entries are then searched
// after ReadZip has unpacked the archive; two tests also run epubcheck on it. Covers come from a
// small local HTTP server, from disk or from a hand-written socket peer. Several tests shrink the
// process-wide clock scale and must set it back to 1, or it would carry over into later tests.
ValueMap Row(std::initializer_list<std::pair<const std::string, Value>> kv) { return ValueMap(kv); }

// This order decides the order of a chapter's lines: the name comes first, then the content. In
// the EPUB the name becomes the heading and the content the paragraphs.
const std::vector<std::string> kChapterFields = {"chapter_name", "content"};

// An index path is written as level:position pairs joined by commas, so {3, 0, 12} becomes
// 0:3,1:0,2:12. keyToArr drops the levels and gives the positions back.
TEST(BookIndex, KeysAndTheirOrder) {
  EXPECT_EQ(getIndex({3, 0, 12}), "0:3,1:0,2:12");
  EXPECT_EQ(getIndex({}), "");
  EXPECT_EQ(keyToArr("0:3,1:0,2:12"), (std::vector<int64_t>{3, 0, 12}));
  // Positions compare as numbers: 2 comes before 10, although the text "0:10" would sort before
  // "0:2".
  EXPECT_TRUE(KeyLess("0:2", "0:10"));
  EXPECT_FALSE(KeyLess("0:10", "0:2"));
  // The first level that differs decides, so 1 against 2 settles it and the deeper 1:5 is not
  // weighed.
  EXPECT_TRUE(KeyLess("0:1,1:5", "0:2"));
  // A path that is a prefix of another comes first, so a parent precedes its children.
  EXPECT_TRUE(KeyLess("0:1", "0:1,1:0"));
  EXPECT_EQ(SortKeys({"0:0,1:10", "0:0,1:2", "0:0,1:1"}),
            (std::vector<std::string>{"0:0,1:1", "0:0,1:2", "0:0,1:10"}));
}

TEST(TxtBook, ChaptersInReadingOrderWithOverview) {
  txt::impl::ServiceImpl book("\n", "\n\n");
  // Position 10 is sent before 2 and 1, so the expected text can come out right only if the book
  // sorts by key and not by arrival.
  book.Append("chapter", kChapterFields, {Row({{"chapter_name", "ten"}, {"content", "x"}})}, {0, 10});
  // Content made of two blanks is kept as it is in the text book and shows up as a line of two
  // blanks.
  book.Append("chapter", kChapterFields, {Row({{"chapter_name", "two"}, {"content", "  "}})}, {0, 2});
  // Of the overview, only the title reaches the text book; the author does not appear in the
  // expected result.
  book.Append("overview", {"title", "author"}, {Row({{"title", "Book"}, {"author", "Ann"}})}, {0});
  // The first overview wins: this later title must leave "Book" in place.
  book.Append("overview", {"title"}, {Row({{"title", "Ignored"}})}, {0});
  // A number that is whole prints without a fraction, so 1.0 gives the line "1".
  book.Append("chapter", kChapterFields, {Row({{"chapter_name", "one"}, {"content", 1.0}})}, {0, 1});
  // A second batch with the same position is joined after one line feed; a missing field still
  // gives its line.
  book.Append("chapter", kChapterFields, {Row({{"chapter_name", "one b"}})}, {0, 1});
  // Rows under a name that is neither chapter nor overview leave no trace in the book.
  book.Append("elsewhere", kChapterFields, {Row({{"chapter_name", "no"}})}, {0, 3});
  // For 0:0,1:1 the first batch gives "one" and "1", each with its line feed. One more line feed
  // joins the second batch, which gives "one b" and an empty line for its missing content. The
  // key, indented by three blanks, then closes the chapter.
  EXPECT_EQ(book.GetContent(),
            "Book\n\n"
            "one\n1\n\none b\n\n   0:0,1:1\n\n"
            "two\n  \n   0:0,1:2\n\n"
            "ten\nx\n   0:0,1:10\n\n");
  EXPECT_EQ(book.GetContent(), book.GetContent());  // can be read again
}

// An overview without a title adds nothing at the top, not even the blank line that would follow a
// title. Its index path may be empty.
TEST(TxtBook, WithoutTitleStartsWithTheFirstChapter) {
  txt::impl::ServiceImpl book("\n", "\n\n");
  book.Append("overview", {"author"}, {Row({{"author", "Ann"}})}, {});
  book.Append("chapter", {"content"}, {Row({{"content", "only"}})}, {4});
  EXPECT_EQ(book.GetContent(), "only\n   0:4\n\n");
}

// The entries of a zip archive, in order, with their contents.
struct ZipEntry {
  std::string name;
  std::string data;
  // True when the entry was put into the archive without compression.
  bool stored = false;
};
// Keeps the order of the archive, so that a test can ask which entry comes first. If the archive
// can't be opened, the failure is recorded and the list is empty.
std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // ASSERT_NE cannot be used in a function that returns a value, so the check is an EXPECT and the
  // next line leaves by hand.
  EXPECT_NE(za, nullptr) << err;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The name is copied because the text behind st.name belongs to the archive and ends with
    // zip_close. The data string gets its full uncompressed size here, so that zip_fread can fill
    // it in place.
    ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method == ZIP_CM_STORE};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// A missing entry comes back as a marker text with its name, so a failed search that prints the
// content shows which entry was absent.
std::string Entry(const std::vector<ZipEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return e.data;
  }
  return "<missing " + name + ">";
}

// The error stream is folded into the returned report, so messages from either stream can be
// searched; the exit status goes to rc.
std::string Epubcheck(const std::string& path, int* rc) {
  std::string out;
  *rc = testing::RunCommand("java -jar /usr/share/java/epubcheck.jar " + path + " 2>&1", &out);
  return out;
}

// A small valid PNG (1x1).
std::string PngBytes() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0xf8, 0xcf, 0x50, 0x0f, 0x00, 0x03, 0x86, 0x01, 0x80,
      0x5a, 0x34, 0x7d, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is given explicitly because the picture contains zero bytes, and a plain C string
  // would end at the first of them.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

TEST(EpubFetch, AddressesAndFailures) {
  utils::clock::SetTimeScaleForTest(0.01);
  testing::TinyHttpServer server(std::map<std::string, std::string>{{"/c.png", "bytes"}});
  auto ok = epub::FetchBytes(server.Url("/c.png"));
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value, "bytes");
  // A path that the server's map does not hold is answered with 404, and the status has to appear
  // in the error text.
  EXPECT_NE(epub::FetchBytes(server.Url("/none")).err.message().find("status 404"), std::string::npos);
  // A TLS address whose server does not speak TLS fails cleanly.
  std::string tls = "https://127.0.0.1:" + std::to_string(server.port()) + "/c.png";
  EXPECT_TRUE(epub::FetchBytes(tls).err);
  // An unknown scheme is refused with the full address in the message, not tried as a file name.
  EXPECT_EQ(epub::FetchBytes("ftp://127.0.0.1/x").err.message(), "unsupported address: ftp://127.0.0.1/x");
  // An address without a scheme is read as a local path, so this is a file that cannot be opened.
  EXPECT_TRUE(epub::FetchBytes("/no/such/cover.png").err);
  // This test has no fixture to restore the clock scale, so it does so itself.
  utils::clock::SetTimeScaleForTest(1);
}

// Gives each EPUB test its own temporary directory and a clock scaled far down for the retries of
// a cover fetch. GoogleTest runs TearDown even after a failed ASSERT in the test body, so the
// scale returns to 1 in that case too.
class EpubTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::clock::SetTimeScaleForTest(0.001); }
  void TearDown() override { utils::clock::SetTimeScaleForTest(1); }
  testing::TempDir dir;
};

TEST_F(EpubTest, FullBookPassesEpubcheck) {
  testing::TinyHttpServer server(std::map<std::string, std::string>{{"/cover.png", PngBytes()}});
  epub::impl::ServiceImpl book("\n", "");
  const std::vector<std::string> overviewFields = {"title", "author", "status", "describe", "cover_img"};
  book.Append("chapter", kChapterFields,
              Row({{"chapter_name", "Ten <b>&</b>"}, {"content", "a < b && c\n<script>alert(1)</script>"}}), {0, 10});
  // Holds two bytes that are not valid UTF-8 and a control character that XML 1.0 forbids. Either
  // would make the section unreadable as XML if copied as it is.
  book.Append("chapter", kChapterFields, Row({{"chapter_name", "Two"}, {"content", "bad \xff\xfe utf8 \x01 ctl"}}),
              {0, 2});
  book.Append("overview", overviewFields,
              Row({{"title", "My <Book> & Co"},
                   {"author", "Ann & Bob"},
                   {"status", "完结"},
                   {"describe", "  line one  \n\n   \nline <two>\n"},
                   {"cover_img", server.Url("/cover.png")}}),
              {0});
  book.Append("overview", overviewFields, Row({{"title", "Second"}}), {0});
  // The blank line in the middle must not become an empty paragraph.
  book.Append("chapter", kChapterFields, Row({{"chapter_name", "One"}, {"content", "first\n   \nlast"}}), {0, 1});
  // Same position as the row before: the content is added to that section, and the later name
  // replaces the earlier one.
  book.Append("chapter", kChapterFields, Row({{"chapter_name", "One again"}, {"content", "more"}}), {0, 1});
  // The title is held as given; escaping happens only when the XML is written.
  EXPECT_EQ(book.GetTitle(), "My <Book> & Co");

  auto built = book.GetEpub(utils::Context::Background());
  ASSERT_TRUE(built.ok()) << built.err.message();
  std::string path = dir.path() + "/book.epub";
  // Write returns an error value that is true on failure, so false here means that the file was
  // written.
  ASSERT_FALSE(built.value->Write(path));
  // A slow fetch on a busy machine may be tried again; what counts is that the cover arrived.
  EXPECT_GE(server.Hits("/cover.png"), 1);

  int rc = 0;
  std::string report = Epubcheck(path, &rc);
  EXPECT_EQ(rc, 0) << report;
  EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
  // epubcheck can end with status 0 although it printed warnings, so the report is searched as
  // well.
  EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;

  auto entries = ReadZip(path);
  ASSERT_FALSE(entries.empty());
  // The EPUB container format wants the mimetype entry first and uncompressed, so that a reader
  // can recognise the file from its leading bytes.
  EXPECT_EQ(entries[0].name, "mimetype");
  EXPECT_TRUE(entries[0].stored);
  std::string opf = Entry(entries, "EPUB/package.opf");
  EXPECT_NE(opf.find("<dc:title>My &lt;Book&gt; &amp; Co</dc:title>"), std::string::npos) << opf;
  EXPECT_NE(opf.find("<dc:language>cn</dc:language>"), std::string::npos);
  EXPECT_NE(opf.find("<dc:identifier id=\"pub-id\">urn:isbn:"), std::string::npos);
  EXPECT_NE(opf.find("<dc:creator id=\"creator\">Ann &amp; Bob</dc:creator>"), std::string::npos);
  EXPECT_NE(opf.find("properties=\"cover-image\""), std::string::npos);
  // The image name comes from the title with blanks and signs turned into underscores: " <" gives
  // two and "> & " gives four, hence My__Book____Co. The picture's bytes must arrive unchanged.
  EXPECT_EQ(Entry(entries, "EPUB/images/My__Book____Co_cover.png"), PngBytes());

  std::string intro = Entry(entries, "EPUB/xhtml/section0001.xhtml");
  // The introduction takes author, status and description in that order. The description is cut at
  // line feeds, its lines are trimmed and the blank ones dropped, so five pieces leave two
  // paragraphs.
  EXPECT_NE(intro.find("<h1>简介</h1>\n<p>Ann &amp; Bob</p>\n<p>完结</p>\n<p>line one</p>\n<p>line &lt;two&gt;</p>"),
            std::string::npos)
      << intro;
  // Sections follow the reading order [0,1], [0,2], [0,10].
  std::string one = Entry(entries, "EPUB/xhtml/section0002.xhtml");
  EXPECT_NE(one.find("<h1>One again</h1>\n<p>first</p>\n<p>last</p>\n<p>more</p>"), std::string::npos) << one;
  std::string two = Entry(entries, "EPUB/xhtml/section0003.xhtml");
  // Each bad byte turns into one replacement character, EF BF BD in UTF-8. The control character
  // is removed, which leaves the two blanks that stood around it.
  EXPECT_NE(two.find("<h1>Two</h1>\n<p>bad \xEF\xBF\xBD\xEF\xBF\xBD utf8  ctl</p>"), std::string::npos) << two;
  std::string ten = Entry(entries, "EPUB/xhtml/section0004.xhtml");
  EXPECT_NE(ten.find("<h1>Ten &lt;b&gt;&amp;&lt;/b&gt;</h1>\n<p>a &lt; b &amp;&amp; c</p>\n"
                     "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"),
            std::string::npos)
      << ten;
  std::string nav = Entry(entries, "EPUB/nav.xhtml");
  EXPECT_LT(nav.find("简介"), nav.find("One again"));
  // The angle brackets tie the match to a whole label, not to a word inside a longer text.
  EXPECT_LT(nav.find("One again"), nav.find(">Two<"));
  EXPECT_LT(nav.find(">Two<"), nav.find("Ten &lt;b&gt;"));

  // The writer is spent: the next book starts empty.
  EXPECT_EQ(book.GetTitle(), "");
}

TEST_F(EpubTest, NoOverviewAndAnUnreachableCover) {
  // With an empty map the server answers any path with 404.
  testing::TinyHttpServer server(std::map<std::string, std::string>{});
  epub::impl::ServiceImpl book("\n", "");
  book.Append("overview", {"cover_img"}, Row({{"cover_img", server.Url("/missing.png")}}), {0});
  book.Append("chapter", kChapterFields, Row({{"content", "no name"}}), {0});
  book.Append("chapter", kChapterFields, ValueMap{}, {1});  // an empty row is ignored
  auto built = book.GetEpub(utils::Context::Background());
  ASSERT_TRUE(built.ok()) << built.err.message();
  // Three attempts, then no cover and no error. An attempt that runs out of time on a busy
  // machine may end before its request is read, so only the bounds are certain.
  EXPECT_GE(server.Hits("/missing.png"), 1);
  EXPECT_LE(server.Hits("/missing.png"), 3);
  // Without a title in the overview, the literal word "title" takes its place.
  EXPECT_EQ(built.value->Title(), "title");
  // One section is the introduction and the other the chapter without a name.
  EXPECT_EQ(built.value->SectionCount(), 2u);
  std::string path = dir.path() + "/plain.epub";
  ASSERT_FALSE(built.value->Write(path));
  int rc = 0;
  std::string report = Epubcheck(path, &rc);
  EXPECT_EQ(rc, 0) << report;
  auto entries = ReadZip(path);
  std::string intro = Entry(entries, "EPUB/xhtml/section0001.xhtml");
  // Missing author and status leave empty paragraphs, while a missing description gets a fixed
  // text.
  EXPECT_NE(intro.find("<h1>简介</h1>\n<p></p>\n<p></p>\n<p>暂无。</p>"), std::string::npos) << intro;
  EXPECT_EQ(Entry(entries, "EPUB/package.opf").find("cover-image"), std::string::npos);
}

TEST_F(EpubTest, CoverFromALocalFileAndNonImageCover) {
  std::string png = dir.path() + "/c.png";
  {
    // The file is closed before the book is built, so that the buffered bytes are on disk when the
    // cover is read.
    std::FILE* f = std::fopen(png.c_str(), "wb");
    std::string b = PngBytes();
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  epub::impl::ServiceImpl withFile("\n", "");
  withFile.Append("overview", {"title", "cover_img"}, Row({{"title", "T"}, {"cover_img", png}}), {0});
  auto built = withFile.GetEpub(utils::Context::Background());
  ASSERT_TRUE(built.ok());
  ASSERT_FALSE(built.value->Write(dir.path() + "/f.epub"));
  EXPECT_NE(Entry(ReadZip(dir.path() + "/f.epub"), "EPUB/package.opf").find("cover-image"), std::string::npos);

  // The request succeeds here, so it is the content, not the status, that must rule the page out
  // as a cover.
  testing::TinyHttpServer server(std::map<std::string, std::string>{{"/page.html", "<html>not a picture</html>"}});
  epub::impl::ServiceImpl withPage("\n", "");
  withPage.Append("overview", {"title", "cover_img"}, Row({{"title", "T"}, {"cover_img", server.Url("/page.html")}}), {0});
  built = withPage.GetEpub(utils::Context::Background());
  ASSERT_TRUE(built.ok());
  ASSERT_FALSE(built.value->Write(dir.path() + "/p.epub"));
  EXPECT_EQ(Entry(ReadZip(dir.path() + "/p.epub"), "EPUB/package.opf").find("cover-image"), std::string::npos);
}

// A cover path comes from a crawled page, so it may name anything on this machine. Only a regular
// PNG, JPEG or GIF file of at most 10 MB becomes the cover; anything else leaves the book without
// one.
TEST_F(EpubTest, LocalCoverPaths) {
  // Returns the path, so that a file can be created right inside the list of cases; the whole list
  // is built before the first case runs.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.path() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // fetch that simply opened it would hang the test.
  std::string fifo = dir.path() + "/cover.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An image head followed by more than 10 MB: only the size refuses it.
  std::string big = write("big.png", PngBytes());
  // Growing the file appends zero bytes and keeps the PNG head. 11 << 20 is 11,534,336 bytes,
  // above 10 MB whether a megabyte is counted as 1,000,000 or 1,048,576 bytes.
  std::filesystem::resize_file(big, 11u << 20);
  std::string webp(
      "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0", 34);

  struct Case {
    std::string name, path;
    // Expected both for the direct fetch and for the finished package: true means that bytes
    // arrive and the book names a cover image.
    bool cover;
  };
  // Reading /dev/zero never reaches an end, so waiting for the end of the file would not return.
  for (const Case& c : {Case{"endless device", "/dev/zero", false},
                        Case{"fifo without a writer", fifo, false},
                        Case{"directory", dir.path(), false},
                        Case{"11 MB file", big, false},
                        Case{"text file", write("notes.txt", "just some text\n"), false},
                        Case{"png", write("c.png", PngBytes()), true},
                        Case{"png by file url", "file://" + write("u.png", PngBytes()), true},
                        // Not a cover type of EPUB 3.2, which the checker holds books to.
                        Case{"webp", write("c.webp", webp), false}}) {
    auto bytes = epub::FetchBytes(c.path);
    EXPECT_EQ(bytes.ok(), c.cover) << c.name << ": " << bytes.err.message();
    EXPECT_LE(bytes.value.size(), epub::kMaxCoverBytes) << c.name;

    // The same path now goes through a whole book: a refused cover must neither fail GetEpub nor
    // leave a cover entry in the package.
    epub::impl::ServiceImpl book("\n", "");
    book.Append("overview", {"title", "cover_img"}, Row({{"title", "T"}, {"cover_img", c.path}}),
                {0});
    book.Append("chapter", kChapterFields, Row({{"chapter_name", "one"}, {"content", "x"}}), {0});
    auto built = book.GetEpub(utils::Context::Background());
    ASSERT_TRUE(built.ok()) << c.name << ": " << built.err.message();
    std::string path = dir.path() + "/book.epub";
    ASSERT_FALSE(built.value->Write(path)) << c.name;
    std::string opf = Entry(ReadZip(path), "EPUB/package.opf");
    EXPECT_EQ(opf.find("cover-image") != std::string::npos, c.cover) << c.name << "\n" << opf;
  }
}

// A fetched cover is held to the same 10 MB.
TEST(EpubFetch, FetchedCoverSizeLimit) {
  std::string atLimit = PngBytes();
  // Padding with zeros up to exactly kMaxCoverBytes shows that the limit itself is still allowed;
  // the second file is 1 MiB over it.
  atLimit.resize(epub::kMaxCoverBytes, '\0');
  testing::TinyHttpServer server(std::map<std::string, std::string>{
      {"/limit.png", atLimit}, {"/over.png", atLimit + std::string(1u << 20, '\0')}});
  auto ok = epub::FetchBytes(server.Url("/limit.png"));
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value.size(), epub::kMaxCoverBytes);
  auto over = epub::FetchBytes(server.Url("/over.png"));
  EXPECT_TRUE(over.err);
  // A refused fetch hands back no partial bytes.
  EXPECT_TRUE(over.value.empty());

  // A declared length far beyond the limit is refused before anything is set aside for it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Listening starts before the thread does, so the client's connection can queue even if accept
  // has not been reached yet.
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread liar([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    // Announces 100,000,000,000 bytes but sends just the small picture.
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n" + PngBytes();
    (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Reads until the client hangs up. Closing a socket with unread input can reset the connection
    // and lose the response before the client has seen it.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  });
  std::string port = std::to_string(ntohs(addr.sin_port));
  auto huge = epub::FetchBytes("http://127.0.0.1:" + port + "/huge.png");
  // The thread uses the listening socket, so it must finish before that is closed; destroying a
  // thread that was not joined would end the program.
  liar.join();
  ::close(fd);
  EXPECT_TRUE(huge.err);
}

}  // namespace
}  // namespace trawlmate::dal
