// Sequential reading of an encoded list: element after element as typed
// values or Variables. The message reader derives from it.
#ifndef PANTU_LIST_LISTREADER_H
#define PANTU_LIST_LISTREADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "list/DBList.h"
#include "list/ListItem.h"
#include "pantucore.h"

namespace pantu {

class VARNList;

class ListReader {
public:
    static constexpr size_t s_BUFFER_SIZE = 1024;

    // Owns a new zero-filled buffer of s_BUFFER_SIZE bytes.
    explicit ListReader(VARNLocale locale);
    // Borrows `buffer` (which must outlive the reader) when it is not null,
    // else owns a new zero-filled buffer of `bufferSize` bytes. The list
    // spans the whole `bufferSize`.
    ListReader(unsigned char* buffer, size_t bufferSize, VARNLocale locale);
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;
    virtual ~ListReader();

    virtual void next();
    // The current element's data offset is at or beyond the end.
    virtual bool isPastLastItem() const;
    virtual bool isUndefined() const;
    // next(); then fails with "No more data" past the end and with
    // "Output/Default parameter not assigned a value." on an undefined element.
    virtual ListType nextUnlessUndefined();

    bool isEnd() const { return !m_listitem->hasNext(); }
    void moveToEnd() { m_listitem->setNextOffset(static_cast<int>(m_listitem->getListBufferEnd())); }
    int getOffset() const { return m_listitem->getNextOffset(); }
    size_t getBufferSize() const { return m_bufferSize; }
    unsigned char* getBuffer() const { return m_buffer; }
    bool ownsBuffer() const { return m_ownsBuffer; }
    VARNLocale getLocale() const { return m_locale; }
    void setLocale(VARNLocale locale) { m_locale = locale; }
    ListItem* getListItem() const { return m_listitem.get(); }
    // Takes ownership of the buffer when `owns` (freed with delete[]).
    void setOwnsBuffer(bool owns) { m_ownsBuffer = owns; }

    // ---- typed reads: each consumes the next element ------------------------
    Variable* get();
    Variable* getAtOffset(int offset);
    Variable* getVariable(MetaType type);
    int64_t getInt();
    uint64_t getSize();
    double getDouble();
    bool getBool();
    int64_t getDecimal(int& exponent);
    // A new array (delete[]) even when elements are borrowed elsewhere.
    unsigned char* getBytes(size_t& len, bool& bUnicode);
    COREF getCOREF();
    WOREF getWOREF();
    UOREF getUOREF();
    std::string getAsciiString();
    std::wstring getWideString();
    std::u16string getUnicodeString();
    // A new list (reference count 1, caller's) over the element's bytes.
    VARNList* getList();
    // Null for a null element, else a reader owning a copy of its bytes.
    ListReader* getInnerList(VARNLocale locale);

    // ---- the same, also loading the element's text into `oref` when it is an
    // object reference; `oref` is untouched for other element types ----------
    Variable* get(WOREF& oref);
    Variable* get(UOREF& oref);
    Variable* getVariable(MetaType type, WOREF& oref);
    Variable* getVariable(MetaType type, UOREF& oref);
    int64_t getInt(WOREF& oref);
    int64_t getInt(UOREF& oref);
    uint64_t getSize(WOREF& oref);
    uint64_t getSize(UOREF& oref);
    bool getBool(WOREF& oref);
    bool getBool(UOREF& oref);
    double getDouble(WOREF& oref);
    double getDouble(UOREF& oref);
    int64_t getDecimal(int& exponent, WOREF& oref);
    int64_t getDecimal(int& exponent, UOREF& oref);
    unsigned char* getBytes(size_t& len, bool& bUnicode, WOREF& oref);
    unsigned char* getBytes(size_t& len, bool& bUnicode, UOREF& oref);
    std::string getAsciiString(WOREF& oref);
    std::string getAsciiString(UOREF& oref);
    std::wstring getWideString(WOREF& oref);
    std::wstring getWideString(UOREF& oref);
    std::u16string getUnicodeString(WOREF& oref);
    std::u16string getUnicodeString(UOREF& oref);
    VARNList* getList(WOREF& oref);
    VARNList* getList(UOREF& oref);

    // A new reader (same locale) owning a copy of the bytes from `begin` up to
    // the next offset, preceded by the element 03 01 00 when `addNull`.
    ListReader* getOutputParameterList(int begin, bool addNull);

protected:
    // Loads the current element's text when it is an object reference.
    void loadWOREF(WOREF& oref) const;
    void loadUOREF(UOREF& oref) const;

    unsigned char* m_buffer;
    std::unique_ptr<ListItem> m_listitem;
    VARNLocale m_locale;
    size_t m_bufferSize;
    bool m_ownsBuffer;
};

}  // namespace pantu

#endif
