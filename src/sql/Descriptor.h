// Descriptor — the type description shared by statement parameters and
// result columns.
#ifndef PANTU_SQL_DESCRIPTOR_H
#define PANTU_SQL_DESCRIPTOR_H

#include <cstdint>
#include <string>

namespace pantu {

class Descriptor {
public:
    Descriptor();
    explicit Descriptor(int64_t type);
    Descriptor(int64_t type, int64_t precision, int64_t scale);
    Descriptor(const Descriptor&) = default;
    Descriptor& operator=(const Descriptor&) = default;
    virtual ~Descriptor();

    virtual void cloneMe(const Descriptor& other);

    int64_t type = 0;
    int64_t precision = 0;
    int64_t scale = 0;
    int64_t nullable = 0;
    std::wstring name;
    // Position of the value in the server's row or parameter list.
    int64_t slotPosition = 0;
};

}  // namespace pantu

#endif
