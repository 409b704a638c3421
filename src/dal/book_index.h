// Position keys of the book writers: a batch's position list [3, 0, 12] is kept as the key
// "0:3,1:0,2:12", and keys sort by their numeric positions so that chapters crawled in any order
// come out in reading order (0:2 before 0:10, 0:1,1:5 before 0:2).
#pragma once

#include <string>
#include <vector>

namespace trawlmate::dal {

std::string getIndex(const std::vector<int>& indexArr);
std::vector<int64_t> keyToArr(const std::string& key);
// True when key a comes before key b.
bool KeyLess(const std::string& a, const std::string& b);
// The keys in reading order.
std::vector<std::string> SortKeys(std::vector<std::string> keys);

}  // namespace trawlmate::dal
