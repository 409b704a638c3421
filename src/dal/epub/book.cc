/*
 * Collects a book's sections and images in memory and writes them as an EPUB 3 file. AddImage and
 * AddSection choose the names inside the archive and return them, and SetCover accepts only a name
 * AddImage has stored. Write does the rest: it builds the package document, the table of contents
 * and the pages, puts them in a temporary zip and renames that into place. PackageDocument,
 * NavDocument and Write each work out paths from the same stored names, so a change of layout has
 * to reach all of them.
 */
#include "dal/epub/book.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <zip.h>

#include "dal/text_util.h"
#include "utils/clock/clock.h"

namespace trawlmate::dal::epub {

namespace {

// full-path must match the name under which Write stores the package document, as readers find it
// through this entry.
constexpr const char* kContainer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"EPUB/package.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

constexpr const char* kStyle =
    "body { font-family: serif; line-height: 1.6; margin: 0 5%; }\n"
    "h1 { font-size: 1.4em; text-align: center; margin: 1em 0; }\n"
    "p { text-indent: 2em; margin: 0.4em 0; }\n"
    "img.cover { display: block; max-width: 100%; max-height: 100%; margin: 0 auto; }\n";

// Internal names keep to letters, digits, "-" and "_" so that they need no escaping in links.
std::string SafeName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
  return out;
}

// lang and title are escaped here, but css and body go in as they are, so body must already be
// well-formed markup. An empty css leaves out the link.
std::string XhtmlPage(const std::string& lang, const std::string& title, const std::string& css,
                      const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
         "xml:lang=\"" + XmlEscape(lang) + "\" lang=\"" + XmlEscape(lang) + "\">\n<head>\n"
         "<meta charset=\"UTF-8\"/>\n<title>" + XmlEscape(title) + "</title>\n" +
         (css.empty() ? "" : "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + css + "\"/>\n") +
         "</head>\n<body>\n" + body + "\n</body>\n</html>\n";
}

// An empty string counts as blank too.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::string ImageMediaType(std::string_view bytes) {
  // substr shortens to what is there, so input shorter than a signature fails to match rather than
  // being read past its end.
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  return "";
}

Result<std::unique_ptr<Book>> Book::New(std::string title) {
  if (Blank(title)) return Error::Msg("a book needs a title");
  return std::unique_ptr<Book>(new Book(CleanText(title)));
}

Result<std::string> Book::AddImage(std::string bytes, const std::string& internalName) {
  std::string type = ImageMediaType(bytes);
  if (type.empty()) return Error::Msg("the image is not PNG, JPEG or GIF");
  std::string name = SafeName(internalName);
  // The extension follows what the bytes are, so that readers and checkers agree on the type.
  auto dot = name.rfind('.');
  // Only the last extension goes: PNG bytes named "my pic.jpeg" become images/my_pic.png, and a
  // second one images/my_pic-2.png. The loop tries numbers from 2 until no stored image has the
  // path.
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = type == "image/png" ? ".png" : type == "image/jpeg" ? ".jpg" : ".gif";
  std::string file = "images/" + stem + ext;
  for (int i = 2; std::any_of(images_.begin(), images_.end(), [&](const Image& im) { return im.file == file; }); ++i) {
    file = "images/" + stem + "-" + std::to_string(i) + ext;
  }
  images_.push_back({file, type, std::move(bytes)});
  return file;
}

Error Book::SetCover(const std::string& imagePath) {
  if (std::none_of(images_.begin(), images_.end(), [&](const Image& im) { return im.file == imagePath; })) {
    return Error::Fmt("no image {} in the book", imagePath);
  }
  coverImage_ = imagePath;
  return Error();
}

Result<std::string> Book::AddSection(std::string body, std::string title) {
  // Numbered from 1 with at least four digits, so the first is section0001.xhtml. The order of
  // calls is the reading order.
  std::string file = fmt::format("section{:04d}.xhtml", sections_.size() + 1);
  sections_.push_back({file, CleanText(title), CleanText(body)});
  return file;
}

std::string Book::PackageDocument() const {
  // gmtime_r, not local time, because the final Z says UTC.
  std::string modified = [] {
    std::time_t t = std::chrono::system_clock::to_time_t(utils::clock::Now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  }();
  std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"pub-id\">\n"
      "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "    <dc:identifier id=\"pub-id\">" + XmlEscape(identifier_) + "</dc:identifier>\n"
      "    <dc:title>" + XmlEscape(title_) + "</dc:title>\n"
      "    <dc:language>" + XmlEscape(lang_) + "</dc:language>\n";
  if (!Blank(author_)) opf += "    <dc:creator id=\"creator\">" + XmlEscape(author_) + "</dc:creator>\n";
  opf += "    <meta property=\"dcterms:modified\">" + modified + "</meta>\n";
  // The older way to name a cover, for readers that do not know the cover-image property; content
  // has to equal the id given to the image below.
  if (!coverImage_.empty()) opf += "    <meta name=\"cover\" content=\"cover-image\"/>\n";
  opf += "  </metadata>\n  <manifest>\n"
         "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
         "    <item id=\"css\" href=\"css/epub.css\" media-type=\"text/css\"/>\n";
  for (size_t i = 0; i < images_.size(); ++i) {
    const Image& im = images_[i];
    bool cover = im.file == coverImage_;
    // Numbers follow the place in images_, so a cover in second place leaves a gap: image0001,
    // cover-image, image0003.
    opf += "    <item id=\"" + (cover ? std::string("cover-image") : fmt::format("image{:04d}", i + 1)) +
           "\" href=\"" + im.file + "\" media-type=\"" + im.mediaType + "\"" +
           (cover ? " properties=\"cover-image\"" : "") + "/>\n";
  }
  if (!coverImage_.empty()) {
    opf += "    <item id=\"cover\" href=\"xhtml/cover.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  }
  for (const Section& s : sections_) {
    // The id is the file name up to its dot, section0001 for section0001.xhtml; the spine below
    // derives it the same way, and the two must agree.
    opf += "    <item id=\"" + s.file.substr(0, s.file.find('.')) + "\" href=\"xhtml/" + s.file +
           "\" media-type=\"application/xhtml+xml\"/>\n";
  }
  opf += "  </manifest>\n  <spine>\n";
  if (!coverImage_.empty()) opf += "    <itemref idref=\"cover\"/>\n";
  for (const Section& s : sections_) opf += "    <itemref idref=\"" + s.file.substr(0, s.file.find('.')) + "\"/>\n";
  opf += "  </spine>\n</package>\n";
  return opf;
}

std::string Book::NavDocument() const {
  std::string body = "<nav epub:type=\"toc\" id=\"toc\">\n<h1>" + XmlEscape(title_) + "</h1>\n<ol>\n";
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    // A link of the table of contents needs a text; an untitled section shows its number.
    std::string label = Blank(s.title) ? std::to_string(i + 1) : s.title;
    body += "<li><a href=\"xhtml/" + s.file + "\">" + XmlEscape(label) + "</a></li>\n";
  }
  // EPUB does not allow an empty list here, so a book with just a cover links to that.
  if (sections_.empty() && !coverImage_.empty()) body += "<li><a href=\"xhtml/cover.xhtml\">" + XmlEscape(title_) + "</a></li>\n";
  body += "</ol>\n</nav>";
  return XhtmlPage(lang_, title_, "", body);
}

Error Book::Write(const std::string& path) const {
  if (sections_.empty() && coverImage_.empty()) return Error::Msg("a book needs at least one section");
  // All parts are built first: libzip reads the buffers when the archive is closed.
  std::vector<std::pair<std::string, std::string>> parts;
  // Must stay first in parts: the loop below picks the uncompressed entry by index 0.
  parts.emplace_back("mimetype", "application/epub+zip");
  parts.emplace_back("META-INF/container.xml", kContainer);
  parts.emplace_back("EPUB/package.opf", PackageDocument());
  parts.emplace_back("EPUB/nav.xhtml", NavDocument());
  parts.emplace_back("EPUB/css/epub.css", kStyle);
  for (const Image& im : images_) parts.emplace_back("EPUB/" + im.file, im.bytes);
  if (!coverImage_.empty()) {
    // The page lies in EPUB/xhtml, so the style sheet and the image are one level up.
    parts.emplace_back("EPUB/xhtml/cover.xhtml",
                       XhtmlPage(lang_, title_, "../css/epub.css",
                                 "<div><img class=\"cover\" src=\"../" + coverImage_ + "\" alt=\"" +
                                     XmlEscape(title_) + "\"/></div>"));
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    std::string title = Blank(s.title) ? std::to_string(i + 1) : s.title;
    parts.emplace_back("EPUB/xhtml/" + s.file, XhtmlPage(lang_, title, "../css/epub.css", s.body));
  }

  // Written beside the target so that rename stays on one file system and replaces an older book
  // in one step; until then that book is untouched.
  std::string tmp = path + ".part";
  int zerr = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error err = Error::Fmt("open {}: {}", path, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }
  // The message is taken before zip_discard, which frees za. This also serves a failed zip_close,
  // since that leaves the archive open.
  auto fail = [&](const std::string& what) {
    Error err = Error::Fmt("{}: {}", what, zip_strerror(za));
    zip_discard(za);
    ::unlink(tmp.c_str());
    return err;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& [name, data] = parts[i];
    // The last argument, 0, leaves the memory with parts, which must not change or go away before
    // zip_close.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) return fail("add " + name);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // libzip takes over src only when the add succeeds, so a failure frees it here.
      zip_source_free(src);
      return fail("add " + name);
    }
    // The container's media type is the first entry, uncompressed.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), i == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) return fail("write " + path);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error::Fmt("rename {}: {}", path, std::strerror(errno));
  }
  ::chmod(path.c_str(), 0644);
  return Error();
}

}  // namespace trawlmate::dal::epub
