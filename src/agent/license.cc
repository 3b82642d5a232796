#include "agent/version.h"

namespace qv::agent {

const char* const kLicense =
    "qv-mongo-query, the Quorvane MongoDB query agent.\n"
    "Copyright (c) Quorvane. All rights reserved.\n"
    "\n"
    "This program may be installed and run only on hosts covered by a valid\n"
    "Quorvane subscription, and only to monitor databases operated by the\n"
    "subscriber. It may not be redistributed, sold, or modified except as the\n"
    "subscription agreement allows. It is provided \"as is\", without warranty\n"
    "of any kind; in no event is Quorvane liable for any damages arising from\n"
    "its use, to the extent the law permits.";

}  // namespace qv::agent
