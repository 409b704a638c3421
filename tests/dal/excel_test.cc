// The workbook writer, checked by opening the written file with openpyxl.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dal/excel/impl/service_impl.h"
#include "global_var/settings.h"
#include "support/store_helpers.h"

namespace trawlmate::dal::excel {
namespace {

// A valid 1x1 PNG.
const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Naming the type makes a braced list of pairs one row, so that several rows can be listed side by
// side in a PutRow call.
ValueMap Row(std::initializer_list<std::pair<const std::string, Value>> kv) { return ValueMap(kv); }

class ExcelTest : public ::testing::Test {
 protected:
  // The writer also leaves picture files in this global directory, so it points at the test's own
  // temporary one.
  void SetUp() override { global_var::StoreExcelDir = dir.path(); }

  // Saves the workbook and reads it back through openpyxl.
  Value SaveAndRead(Service& svc) {
    auto wb = svc.GetFile();
    EXPECT_NE(wb, nullptr);
    std::string path = dir.path() + "/out.xlsx";
    Error err = wb->SaveAs(path);
    EXPECT_FALSE(err) << err.message();
    std::string out;
    // The script prints the workbook as one JSON document, which the tests then index by part,
    // sheet and cell.
    int rc = testing::RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/dal/read_xlsx.py " + path, &out);
    EXPECT_EQ(rc, 0) << out;
    auto v = ParseJson(out, false);
    EXPECT_TRUE(v.ok()) << out;
    return v.value;
  }

  testing::TempDir dir;
};

// Column letters count without a zero digit: 26 is Z, 27 is 26 + 1 and so AA, 702 is 26 * 26 + 26
// and so ZZ, and 703 needs a third letter. Both directions are checked on the same pairs.
TEST(ExcelColumns, BijectiveBase26) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {30, "AD"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}};
  for (const auto& [n, name] : cases) {
    EXPECT_EQ(getColumnName(n), name) << n;
    EXPECT_EQ(ColumnNumber(name), n) << name;
  }
  // Widths are held between 10 and 80: 3 rises to 10, 42 stays, 120 falls to 80.
  EXPECT_EQ(ColumnWidth(3), 10);
  EXPECT_EQ(ColumnWidth(42), 42);
  EXPECT_EQ(ColumnWidth(120), 80);
}

TEST(ExcelImages, OnlyPlainImageDataUrlsArePictures) {
  EXPECT_TRUE(IsImageAndGetBytes(Value(std::string("data:image;base64,") + kPngBase64)).isImage);
  // The prefix must match exactly; with a picture type in it the same data counts as text.
  EXPECT_FALSE(IsImageAndGetBytes(Value(std::string("data:image/png;base64,") + kPngBase64)).isImage);
  EXPECT_FALSE(IsImageAndGetBytes(Value("data:image;base64,@@not base64@@")).isImage);
  EXPECT_FALSE(IsImageAndGetBytes(Value(42.0)).isImage);
}

TEST_F(ExcelTest, NoRowsNoWorkbook) {
  impl::ServiceImpl svc;
  // Without any row there is no workbook at all, so a caller must be ready for null.
  EXPECT_EQ(svc.GetFile(), nullptr);
}

TEST_F(ExcelTest, SheetsHeadersCellsAndStyles) {
  impl::ServiceImpl svc;
  std::vector<std::string> headers = {"id", "title", "price"};
  // The header list picks the columns. "extra" is not in it and is dropped; the second row has no
  // title, so B3 stays absent.
  svc.PutRow("book", headers, {Row({{"id", 1.0}, {"title", "first"}, {"price", 9.5}, {"extra", "dropped"}}),
                               Row({{"id", 2.0}, {"price", 3.0}})});
  // A second batch continues after the last row, with no second header.
  svc.PutRow("book", headers, {Row({{"id", 3.0}, {"title", Value::array({"a", 1})}, {"price", true}})});
  svc.PutRow("author", {"name", "meta"}, {Row({{"name", "<Ann & Bob>"}, {"meta", Value{{"k", "v"}}}})});
  Value got = SaveAndRead(svc);

  EXPECT_EQ(got["sheets"], Value::array({"book", "author"}));
  // The sheet added last is the active one.
  EXPECT_EQ(got["active"], "author");
  const Value& book = got["cells"]["book"];
  // Row 1 holds the headers, the first batch fills rows 2 and 3, and the second goes on at row 4.
  // A list is written as its JSON text, while numbers and booleans keep their type.
  EXPECT_EQ(book, Value::parse(R"({"A1":"id","B1":"title","C1":"price",
      "A2":1,"B2":"first","C2":9.5, "A3":2,"C3":3, "A4":3,"B4":"[\"a\",1]","C4":true})"));
  EXPECT_EQ(got["cells"]["author"], Value::parse(R"({"A1":"name","B1":"meta","A2":"<Ann & Bob>","B2":"{\"k\":\"v\"}"})"));
  // The five values are font name, size, bold, horizontal and vertical alignment.
  EXPECT_EQ(got["fonts"]["book"]["A1"], Value::parse(R"(["Times New Roman",14.0,true,null,null])"));
  // Bottom is the format's default vertical alignment, which readers report as unset.
  Value body = got["fonts"]["book"]["B2"];
  if (body[4].is_null()) body[4] = "bottom";
  EXPECT_EQ(body, Value::parse(R"(["Times New Roman",12.0,false,"left","bottom"])"));
  EXPECT_EQ(got["heights"]["book"], Value::parse(R"({"1":20.0,"2":30.0,"3":30.0,"4":30.0})"));
}

TEST_F(ExcelTest, WidthsAreClampedFromTheSharedTable) {
  impl::ServiceImpl svc;
  svc.PutRow("t", {"abc", "s", "mid"},
             {Row({{"abc", std::string(120, 'x')}, {"s", "y"}, {"mid", std::string(42, 'm')}})});
  Value got = SaveAndRead(svc);
  const Value& w = got["widths"]["t"];
  // The reader reports the stored width, which the format pads slightly beyond the set width.
  EXPECT_NEAR(w["A"].get<double>(), 80, 1);
  EXPECT_NEAR(w["B"].get<double>(), 10, 1);
  EXPECT_NEAR(w["C"].get<double>(), 42, 1);
}

// 30 is 26 + 4, so the last column is AD. This takes the headers and the cells past the single
// letters.
TEST_F(ExcelTest, ThirtyHeadersEndAtColumnAD) {
  impl::ServiceImpl svc;
  std::vector<std::string> headers;
  ValueMap row;
  for (int i = 1; i <= 30; ++i) {
    headers.push_back("h" + std::to_string(i));
    row["h" + std::to_string(i)] = i;
  }
  svc.PutRow("wide", headers, {row});
  Value got = SaveAndRead(svc);
  EXPECT_EQ(got["cells"]["wide"]["AD1"], "h30");
  EXPECT_EQ(got["cells"]["wide"]["AD2"], 30);
}

TEST_F(ExcelTest, PicturesAndTextThatIsNotAPicture) {
  impl::ServiceImpl svc;
  std::string png = std::string("data:image;base64,") + kPngBase64;
  std::string typed = std::string("data:image/png;base64,") + kPngBase64;
  // Longer than the 32,767 characters that one Excel cell can hold.
  std::string huge(40000, 'h');
  // The header order fixes the columns, whatever the order in the row: notimage is B, typed C,
  // broken D, shot E and huge F.
  svc.PutRow("shots", {"id", "notimage", "typed", "broken", "shot", "huge"},
             {Row({{"id", "a"},
                   {"shot", png},
                   {"typed", typed},
                   {"broken", "data:image;base64,!!!"},
                   {"notimage", "data:image;base64,aGVsbG8="},
                   {"huge", huge}})});
  Value got = SaveAndRead(svc);
  const Value& cells = got["cells"]["shots"];
  EXPECT_FALSE(cells.contains("E2"));  // the picture leaves its cell empty
  EXPECT_EQ(cells["C2"], typed);
  EXPECT_EQ(cells["D2"], "data:image;base64,!!!");
  EXPECT_FALSE(cells.contains("B2"));  // valid Base64 but not a picture: logged, left empty
  // The long text is cut at the cell limit, not refused.
  EXPECT_EQ(cells["F2"].get<std::string>().size(), 32767u);
  // Of the four data URLs, just the one in "shot" may end up as an embedded picture.
  EXPECT_EQ(got["media"], Value::array({"xl/media/image1.png"}));
  ASSERT_EQ(got["anchors"].size(), 1u);
  EXPECT_EQ(got["anchors"][0][1], 4);  // column E
  EXPECT_EQ(got["anchors"][0][2], 1);  // row 2
  EXPECT_EQ(got["anchors"][0][3], "shot");

  // The picture is also saved as a file of its own in StoreExcelDir.
  std::ifstream side(dir.path() + "/Screenshot.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(side)), {});
  EXPECT_EQ(bytes.substr(0, 4), "\x89PNG");
}

TEST_F(ExcelTest, SheetNamesTheFormatForbidsAreAdjusted) {
  impl::ServiceImpl svc;
  // The characters / : * ? [ and ] each become one underscore, so "*?[" gives three in a row.
  svc.PutRow("a/b:c*?[x]", {"k"}, {Row({{"k", "v"}})});
  // Sheet names are limited to 31 characters, so 40 are cut to 31.
  svc.PutRow(std::string(40, 'n'), {"k"}, {Row({{"k", "w"}})});
  Value got = SaveAndRead(svc);
  EXPECT_EQ(got["sheets"], Value::array({"a_b_c___x_", std::string(31, 'n')}));
}

}  // namespace
}  // namespace trawlmate::dal::excel
