-- Tables written by the MySQL stores of the compiled-in definitions (one unique index per
-- unique field). Applied by scripts/run.sh to the local database; safe to apply again.

CREATE TABLE IF NOT EXISTS `film_info` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `film_id` BIGINT NOT NULL,
  `title` VARCHAR(255),
  `director` VARCHAR(255),
  `year` BIGINT,
  `region` VARCHAR(64),
  `score` VARCHAR(16),
  `downloads` TEXT,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_film_id` (`film_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `film_source` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `source_id` VARCHAR(64) NOT NULL,
  `film_id` BIGINT,
  `title` VARCHAR(255),
  `quality` VARCHAR(32),
  `file_size` VARCHAR(32),
  `torrent_magnet` VARCHAR(255),
  `magnet` VARCHAR(1024),
  `other_link` VARCHAR(1024),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_source_id` (`source_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `movie_info` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `film_id` BIGINT NOT NULL,
  `title` VARCHAR(255),
  `director` VARCHAR(255),
  `actors` VARCHAR(512),
  `genre` VARCHAR(255),
  `release_date` VARCHAR(32),
  `runtime` BIGINT,
  `score` VARCHAR(16),
  `sources` TEXT,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_film_id` (`film_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `lottery_draw` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `pt` VARCHAR(16) NOT NULL,
  `draw_date` VARCHAR(16),
  `red_balls` VARCHAR(64),
  `blue` VARCHAR(4),
  `week` VARCHAR(16),
  `deadline` VARCHAR(16),
  `red_1` VARCHAR(4),
  `red_2` VARCHAR(4),
  `red_3` VARCHAR(4),
  `red_4` VARCHAR(4),
  `red_5` VARCHAR(4),
  `red_6` VARCHAR(4),
  `red_order` VARCHAR(64),
  `red_sum` BIGINT,
  `sales` BIGINT,
  `pool` BIGINT,
  `prize1_num` BIGINT,
  `prize1_money` BIGINT,
  `prize2_num` BIGINT,
  `prize2_money` BIGINT,
  `prize3_num` BIGINT,
  `prize3_money` BIGINT,
  `prize4_num` BIGINT,
  `prize4_money` BIGINT,
  `prize5_num` BIGINT,
  `prize5_money` BIGINT,
  `prize6_num` BIGINT,
  `prize6_money` BIGINT,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_pt` (`pt`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `book_source` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `book_url` VARCHAR(512) NOT NULL,
  `book_name` VARCHAR(255),
  `category` VARCHAR(64),
  `latest_chapter` VARCHAR(255),
  `author` VARCHAR(255),
  `update_time` VARCHAR(32),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_book_url` (`book_url`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `book_chapter` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `chapter_url` VARCHAR(512) NOT NULL,
  `chapter_name` VARCHAR(255),
  `book_name` VARCHAR(255),
  `author` VARCHAR(255),
  `book_status` VARCHAR(32),
  `book_cover` VARCHAR(512),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_chapter_url` (`chapter_url`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `book_article` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `article_url` VARCHAR(512) NOT NULL,
  `article_title` VARCHAR(255),
  `content` MEDIUMTEXT,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_article_url` (`article_url`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
