/*
 * Builds the pages and the records describing them in one pass, from the same strings, so the
 * expected values cannot drift from the HTML. Each section's entries are made first, since their
 * list items go into the section page; the index follows once all sections are known, and the
 * chain comes last. Everything derives from the loop counters, without randomness or a clock.
 */
#include "support/manual_site.h"

#include <fmt/format.h>

namespace trawlmate::testing {

namespace {

// Title and body go in unescaped, so callers must pass text that is already valid HTML.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n" + body + "</body></html>\n";
}

// A few anchor names, so the fragments of one section differ from entry to entry.
const char* const kAnchors[] = {"details", "usage", "notes", "see-also"};

}  // namespace

ManualSite GenerateManualSite(int sections, int entries_per_section, int chain_pages) {
  ManualSite site;
  std::string index_items;
  for (int s = 1; s <= sections; ++s) {
    ManualSite::Section sec;
    // Pads to at least two digits: 3 gives "s03", 100 gives "s100".
    sec.id = fmt::format("s{:02}", s);
    sec.path = "/sec/" + sec.id + ".html";
    sec.anchor = sec.id + "-top";
    sec.title = fmt::format("Section {} · 第{}部分", s, s);
    std::string items;
    for (int e = 1; e <= entries_per_section; ++e) {
      ManualSite::Entry entry;
      entry.id = fmt::format("{}e{:02}", sec.id, e);
      entry.path = "/mod/" + entry.id + ".html";
      // For s = 3, e = 7 the index is 10 % 4 = 2, giving "s03e07-notes".
      entry.anchor = entry.id + "-" + kAnchors[(s + e) % 4];
      entry.name = fmt::format("module_{}_{}", s, e);
      entry.section = sec.title;
      entry.summary = fmt::format("Entry {} of section {}: {} words, 条目{}", e, s, 10 * e + s, e);
      entry.anchor_text = fmt::format("{} {}", kAnchors[(s + e) % 4], entry.name);
      // Links are relative to the linking page, so section pages under /sec/ climb one level,
      // while the index links straight down to "sec/".
      items += fmt::format("<li><a class=\"entry\" href=\"../mod/{}.html#{}\">{}</a></li>\n",
                           entry.id, entry.anchor, entry.name);
      // The anchored heading sits far below the fold, as in a long manual page.
      site.pages[entry.path] = Page(
          entry.name,
          fmt::format("<h1 class=\"name\" data-id=\"{}\">{}</h1>\n<p class=\"section\">{}</p>\n"
                      "<p class=\"summary\">{}</p>\n<div style=\"height:3000px\"></div>\n"
                      "<h2 id=\"{}\">{}</h2>\n<p>Body of {}.</p>\n"
                      "<p><a href=\"../sec/{}.html#{}\">up</a></p>\n",
                      entry.id, entry.name, entry.section, entry.summary, entry.anchor,
                      entry.anchor_text, entry.name, sec.id, sec.anchor));
      // Taken before the push, the size is the index this entry is about to get. With three
      // entries per section, section 2 records 3, 4 and 5.
      sec.entries.push_back(site.entries.size());
      site.entries.push_back(std::move(entry));
    }
    site.pages[sec.path] =
        Page(sec.title, fmt::format("<h1 id=\"{}\" class=\"title\" data-id=\"{}\">{}</h1>\n"
                                    "<ul id=\"entries\">\n{}</ul>\n",
                                    sec.anchor, sec.id, sec.title, items));
    index_items += fmt::format("<li><a class=\"section\" href=\"sec/{}.html#{}\">{}</a></li>\n",
                               sec.id, sec.anchor, sec.title);
    // Moved last, because the page and the index item above still read its fields.
    site.sections.push_back(std::move(sec));
  }
  site.pages["/index.html"] =
      Page("Manual", "<h1>Module index</h1>\n<ul id=\"sections\">\n" + index_items +
                         "</ul>\n<p><a id=\"chain\" href=\"chain/c01.html#start\">tutorial</a></p>\n");

  for (int c = 1; c <= chain_pages; ++c) {
    ManualSite::ChainPage page;
    page.number = c;
    page.path = fmt::format("/chain/c{:02}.html", c);
    page.title = fmt::format("Tutorial part {}", c);
    page.text = fmt::format("Part {} of {}, 第{}页", c, chain_pages, c);
    // The last page has an empty nav, which ends the chain: of three pages, the second links to
    // c03.html and the third to nothing.
    std::string next =
        c < chain_pages ? fmt::format("<a class=\"next\" href=\"c{:02}.html#start\">next</a>", c + 1) : "";
    site.pages[page.path] =
        Page(page.title, fmt::format("<h1 id=\"start\" class=\"title\" data-n=\"{}\">{}</h1>\n"
                                     "<div class=\"text\">{}</div>\n<p class=\"nav\">{}</p>\n",
                                     c, page.title, page.text, next));
    site.chain.push_back(std::move(page));
  }
  return site;
}

}  // namespace trawlmate::testing
