// Small helpers shared by the core tests.
#ifndef PANTU_TESTS_CORETESTSUPPORT_H
#define PANTU_TESTS_CORETESTSUPPORT_H

#include <memory>

#include "pantucore.h"

namespace pantu_test {

// A result Variable owned by the test.
using Owned = std::unique_ptr<pantu::Variable>;

// A handle that counts its deletions.
struct Probe : pantu::CoreObject {
    explicit Probe(int* deleted) : m_deleted(deleted) {}
    ~Probe() override { ++*m_deleted; }
    int* m_deleted;
};

}  // namespace pantu_test

#endif
