// What the caller of connect asked for.
#ifndef PANTU_PROTOCOL_CONNECTIONPARAMETERS_H
#define PANTU_PROTOCOL_CONNECTIONPARAMETERS_H

#include <cstdint>
#include <string>

#include "protocol/ConnectionInformation.h"

namespace pantu {

struct ConnectionParameters {
    std::wstring hostname;
    int port = 0;
    std::wstring ns;
    int timeout = -1;
    bool sharedMemory = false;
    std::wstring logfile;
    std::wstring sslconfig;
    bool autoCommit = true;
    int32_t isolationLevel = 0;
    // Starts at optionDefaultOptions, the redirected-output bit (32); isFastSelectOption and
    // isFastInsertOption test bits 1 and 2 of this field, which only requestFeatureOptions asks
    // for.
    int32_t featureOptions = optionDefaultOptions;
};

}  // namespace pantu

#endif
