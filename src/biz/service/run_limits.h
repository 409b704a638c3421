// The worker counts, page pauses and time-outs a run of the API gets from its request: defaults
// for what the request leaves out and bounds on what it asks for, so no request can make an
// unbounded pool.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result/result.h"

namespace trawlmate::biz::service {

// The most workers any run of the API gets.
inline constexpr int32_t kMaxPoolSize = 64;
// The most workers a book run gets.
inline constexpr int32_t kMaxEpubPoolSize = 20;
// The tab time-out of an open-ended page run, in minutes, when the request's is too short.
inline constexpr int32_t kDefaultTimeOutMinutes = 120;
// A no-limit request's time-out below this many minutes is replaced by the default.
inline constexpr int32_t kMinNoLimitTimeOutMinutes = 5;

// The requested worker count when given and positive, else DefaultPoolSize; at most `ceiling`.
int32_t PoolSize(bool isSet, int32_t requested, int32_t ceiling = kMaxPoolSize);
// Seconds between pages: the requested pause when given and not negative, else 0.
int32_t PageWaitTime(bool isSet, int32_t requested);
// The no-limit endpoint's time-out: the requested one, but the default when it is below 5.
int32_t NoLimitTimeOut(int32_t requested);
// The book endpoint's time-out: the requested one when given and above the default, else the
// default.
int32_t EpubTimeOut(bool isSet, int32_t requested);
// The bounds of what a request may ask of a run; each failure is of kind kMalformed (a bad
// request) with a text that names the value and its bound:
// a page range `pageStart` .. `pageStart + limit - 1` whose end is beyond 2147483647, or a
// `limit` above MaxPages;
Error CheckPageRange(int32_t pageStart, int32_t limit);
// a pause between pages above MaxPageWaitTime (only when given);
Error CheckPageWaitTime(bool isSet, int32_t requested);
// more biz ids than MaxBizIds.
Error CheckBizIdCount(size_t count);
// An attachment name as a plain file name: every slash and backslash becomes "_".
std::string PlainFileName(std::string name);

}  // namespace trawlmate::biz::service
