#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
