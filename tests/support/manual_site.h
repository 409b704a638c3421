// A generated static site shaped like a packaged HTML manual, with its own truth: an index of
// sections whose links carry #anchors, section pages listing their entries (links with #anchors
// too), one page per entry, and a chain of pages joined by "next" links. Served by a FixtureSite
// made from `pages` (Last-Modified on every page, 304 to a revalidation), a crawl of it can be
// checked row by row against the fields below, which the generator wrote into the pages.
#pragma once

#include <string>
#include <vector>

#include "support/fixture_site.h"

namespace trawlmate::testing {

struct ManualSite {
  struct Entry {
    std::string id;       // "s03e07": unique over the site
    std::string path;     // "/mod/s03e07.html"
    std::string anchor;   // the fragment the section's link carries, without '#'
    std::string name;     // the page's h1
    std::string section;  // the title of the section listing it
    std::string summary;
    std::string anchor_text;  // the text of the element the anchor names
  };
  struct Section {
    std::string id;      // "s03"
    std::string path;    // "/sec/s03.html"
    std::string anchor;  // the fragment the index's link carries
    std::string title;
    std::vector<size_t> entries;  // indexes into `entries`, in page order
  };
  struct ChainPage {
    int number = 0;    // 1 ..
    std::string path;  // "/chain/c01.html"
    std::string title;
    std::string text;
  };

  FixtureSite::StaticPages pages;
  std::vector<Section> sections;
  std::vector<Entry> entries;
  std::vector<ChainPage> chain;
};

// The statements that make afresh the MariaDB tables the manual's folder definitions
// (tests/fixtures/manual_task_dir) store into.
inline const char* const kManualTables[] = {
    "DROP TABLE IF EXISTS `manual_section`",
    "DROP TABLE IF EXISTS `manual_entry`",
    "DROP TABLE IF EXISTS `manual_chain`",
    "CREATE TABLE `manual_section` (`id` BIGINT NOT NULL AUTO_INCREMENT, `section_id` VARCHAR(16) "
    "NOT NULL, `title` VARCHAR(255), `entries` VARCHAR(16), `anchor` VARCHAR(64), PRIMARY KEY (`id`), "
    "UNIQUE KEY `uk_section_id` (`section_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE `manual_entry` (`id` BIGINT NOT NULL AUTO_INCREMENT, `entry_id` VARCHAR(16) "
    "NOT NULL, `name` VARCHAR(255), `section` VARCHAR(255), `summary` VARCHAR(255), `anchor_text` "
    "VARCHAR(255), `url` VARCHAR(512), PRIMARY KEY (`id`), UNIQUE KEY `uk_entry_id` (`entry_id`)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE `manual_chain` (`id` BIGINT NOT NULL AUTO_INCREMENT, `n` VARCHAR(16) NOT NULL, "
    "`title` VARCHAR(255), `text` VARCHAR(255), PRIMARY KEY (`id`), UNIQUE KEY `uk_n` (`n`)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
};

// `sections` sections of `entries_per_section` entries each, and a chain of `chain_pages` pages.
// Deterministic: the same numbers give the same site.
ManualSite GenerateManualSite(int sections, int entries_per_section, int chain_pages);

}  // namespace trawlmate::testing
