// A small EPUB 3 writer: metadata (title, language, identifier, author), a cover image, XHTML
// sections with automatic internal names and a default style sheet, the navigation document, and
// the OCF container written with libzip ("mimetype" first, stored).
//
// Section bodies are XHTML fragments supplied by the caller; titles, metadata and names are
// escaped here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result/result.h"

namespace trawlmate::dal::epub {

// The media type of a picture by its first bytes: "image/png", "image/jpeg" or "image/gif", the
// picture types every EPUB 3 reader and checker takes (a WebP picture, for one, needs a fallback
// in EPUB 3.2 and cannot be the cover); empty text for anything else.
std::string ImageMediaType(std::string_view bytes);

class Book {
 public:
  // A new book; an empty or blank title is not allowed.
  static Result<std::unique_ptr<Book>> New(std::string title);

  void SetLang(std::string lang) { lang_ = std::move(lang); }
  void SetIdentifier(std::string id) { identifier_ = std::move(id); }
  void SetAuthor(std::string author) { author_ = std::move(author); }

  // Adds an image file (PNG, JPEG or GIF, recognised by its bytes) under `internalName` and
  // returns its path inside the book.
  Result<std::string> AddImage(std::string bytes, const std::string& internalName);
  // Makes an added image the cover (and adds a cover page before the first section).
  Error SetCover(const std::string& imagePath);
  // Appends a section whose body is the XHTML fragment `body`; returns its internal file name.
  Result<std::string> AddSection(std::string body, std::string title);

  const std::string& Title() const { return title_; }
  size_t SectionCount() const { return sections_.size(); }

  // Writes the book to `path`, replacing a file there.
  Error Write(const std::string& path) const;

 private:
  explicit Book(std::string title) : title_(std::move(title)) {}
  std::string PackageDocument() const;
  std::string NavDocument() const;

  struct Section {
    std::string file;   // "section0001.xhtml"
    std::string title;
    std::string body;
  };
  struct Image {
    std::string file;   // "images/x.png"
    std::string mediaType;
    std::string bytes;
  };
  std::string title_;
  std::string lang_ = "en";
  std::string identifier_;
  std::string author_;
  std::string coverImage_;  // file of the cover image, empty without a cover
  std::vector<Section> sections_;
  std::vector<Image> images_;
};

}  // namespace trawlmate::dal::epub
