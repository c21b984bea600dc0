// Native calls against a scripted server: the request bytes the executor
// sends and how it reads replies, both spelled out byte by byte here.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../session/FakeHost.h"
#include "../session/ScriptedPeer.h"
#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "native/VARN.h"
#include "native/VARNReference.h"

using namespace pantu;
using scripted::Bytes;
using scripted::Peer;

namespace {

using Owned = std::unique_ptr<Variable>;

// Sequence number of the first request after the scripted login (HS 1, CN 3).
constexpr uint32_t kFirstCall = 5;

// A sysio reply: status in the type (0xCA00 + status), then the body.
Bytes reply(uint32_t count, int status, const Bytes& body) {
    const int type = 0xCA00 + status;
    Bytes r = scripted::header(static_cast<uint32_t>(body.size()), count, 0, static_cast<unsigned char>(type & 0xFF),
                               static_cast<unsigned char>(type >> 8));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

Owned text(const char* s) { return Owned(Variable::new_string(s)); }
Owned integer(long v) { return Owned(Variable::new_integer(v)); }
// A reference holding a copy of `value` (which is freed here).
Owned referenceTo(Variable* value) {
    Owned given(value);
    return Owned(Variable::new_varnreference_TRANSFER(new VARNReference(given.get(), MetaType::NONE)));
}
VARNReference& held(const Owned& v) { return *static_cast<VARNReference*>(v->get_core_object()); }

class NativeCall : public ::testing::Test {
protected:
    // The request the executor sent: header and body.
    Bytes request() {
        Bytes h = peer.read(14);
        uint32_t length = h[0] | (h[1] << 8) | (h[2] << 16) | (uint32_t(h[3]) << 24);
        Bytes body = peer.read(length);
        h.insert(h.end(), body.begin(), body.end());
        return h;
    }
    static Bytes expectedRequest(uint32_t count, int code, const Bytes& body) {
        const int type = 0xC240 + code;
        Bytes r = scripted::header(static_cast<uint32_t>(body.size()), count, 0, static_cast<unsigned char>(type & 0xFF),
                                   static_cast<unsigned char>(type >> 8));
        r.insert(r.end(), body.begin(), body.end());
        return r;
    }

    fakehost::Installed host;
    Peer peer{true};
    VARN varn{peer.connection.get()};
};

}  // namespace

TEST_F(NativeCall, CountedArgumentsThenUncountedPostValues) {
    peer.write(reply(kFirstCall, 0, {}));
    Variable* subs = Variable::new_array(3);
    delete subs->set_array_item(0, Variable::new_integer(1));
    delete subs->set_array_item(1, Variable::new_string("b"));
    delete subs->set_array_item(2, Variable::new_integer(-2));
    Owned args(subs);
    Owned name = text("Tree");
    Owned value = text("v");
    Owned result(varn.execute(SET_NODE, MetaType::NONE, name.get(), nullptr, args.get(), value.get()));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->get_type(), Variable::NONE);
    EXPECT_EQ(request(), expectedRequest(kFirstCall, 2,
                                         {0x06, 0x01, 'T', 'r', 'e', 'e',  // primary name
                                          0x03, 0x04, 0x03,                // three arguments
                                          0x03, 0x04, 0x01,                // 1
                                          0x03, 0x01, 'b',                 // "b"
                                          0x03, 0x05, 0xFE,                // -2
                                          0x03, 0x01, 'v'}));              // the post value, no count

    // One plain argument is counted as 1; an empty ARRAY as 0; post values
    // given as an ARRAY carry no count either.
    peer.write(reply(kFirstCall + 2, 0, {0x03, 0x04, 0x07}));
    Owned cls = text("C");
    Owned method = text("M");
    Owned one = integer(9);
    result.reset(varn.execute(VALUE_CLASSMETHOD, MetaType::INTEGER, cls.get(), method.get(), one.get(), nullptr));
    EXPECT_EQ(result->get_int64(), 7);
    EXPECT_EQ(request(), expectedRequest(kFirstCall + 2, 11,
                                         {0x03, 0x01, 'C', 0x03, 0x01, 'M', 0x03, 0x04, 0x01, 0x03, 0x04, 0x09}));

    peer.write(reply(kFirstCall + 4, 0, {}));
    Owned none(Variable::new_array(0));
    Variable* posts = Variable::new_array(2);
    delete posts->set_array_item(0, Variable::new_string("E"));
    delete posts->set_array_item(1, Variable::new_integer(0));
    Owned postArray(posts);
    result.reset(varn.execute(LOCK, MetaType::NONE, name.get(), nullptr, none.get(), postArray.get()));
    EXPECT_EQ(request(), expectedRequest(kFirstCall + 4, 14,
                                         {0x06, 0x01, 'T', 'r', 'e', 'e', 0x02, 0x04, 0x03, 0x01, 'E', 0x02, 0x04}));
}

TEST_F(NativeCall, ByReferenceArgumentsAreMarkedAndUpdatedAfterTheReturnValue) {
    Owned ref5 = referenceTo(Variable::new_integer(5));
    Owned refText = referenceTo(Variable::new_string("ab"));
    Variable* list = Variable::new_array(3);
    delete list->set_array_item(0, ref5->make_clone_COPY());
    delete list->set_array_item(1, Variable::new_integer(1));
    delete list->set_array_item(2, refText->make_clone_COPY());
    Owned args(list);
    Owned cls = text("C");
    Owned method = text("M");
    // Return value 1, then the new values: the string "x" and the integer 258.
    peer.write(reply(kFirstCall, 0, {0x03, 0x04, 0x01, 0x03, 0x01, 'x', 0x04, 0x04, 0x02, 0x01}));
    Owned result(varn.execute(VALUE_CLASSMETHOD, MetaType::INTEGER, cls.get(), method.get(), args.get(), nullptr));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->get_int64(), 1);
    EXPECT_EQ(request(), expectedRequest(kFirstCall, 11,
                                         {0x03, 0x01, 'C', 0x03, 0x01, 'M', 0x03, 0x04, 0x03,
                                          0x03, 0x24, 0x05,         // 5 with its type byte raised by 32
                                          0x03, 0x04, 0x01,         // by value
                                          0x04, 0x21, 'a', 'b'}));  // "ab" by reference
    Owned x(held(ref5).value()->convert_to_wstring_variable());
    EXPECT_EQ(x->get_wstring(), L"x");
    EXPECT_EQ(held(refText).value()->get_int64(), 258);

    // With no return value wanted the new values follow the status at once;
    // a single reference (not in an ARRAY) is updated too.
    peer.write(reply(kFirstCall + 2, 0, {0x02, 0x01}));
    result.reset(varn.execute(VOID_CLASSMETHOD, MetaType::NONE, cls.get(), method.get(), ref5.get(), nullptr));
    EXPECT_EQ(result->get_type(), Variable::NONE);
    (void)request();
    EXPECT_EQ(held(ref5).value()->get_type(), Variable::NONE);
}

TEST_F(NativeCall, AShortReplyLeavesReferencesNoneAndAServerErrorLeavesThemAlone) {
    Owned a = referenceTo(Variable::new_integer(1));
    Owned b = referenceTo(Variable::new_integer(2));
    Variable* list = Variable::new_array(2);
    delete list->set_array_item(0, a->make_clone_COPY());
    delete list->set_array_item(1, b->make_clone_COPY());
    Owned args(list);
    Owned name = text("R");
    Owned label = text("L");
    peer.write(reply(kFirstCall, 0, {0x03, 0x04, 0x09}));  // one value for two references
    Owned result(varn.execute(VOID_ROUTINE, MetaType::NONE, name.get(), label.get(), args.get(), nullptr));
    ASSERT_NE(result, nullptr);
    (void)request();
    EXPECT_EQ(held(a).value()->get_int64(), 9);
    EXPECT_EQ(held(b).value()->get_type(), Variable::NONE);

    const std::string why = "ledger closed";
    Bytes errorBody = {static_cast<unsigned char>(why.size() + 2), 0x01};
    errorBody.insert(errorBody.end(), why.begin(), why.end());
    peer.write(reply(kFirstCall + 2, 1, errorBody));
    CoreException e = scripted::failureOf(
        [&] { delete varn.execute(VOID_ROUTINE, MetaType::NONE, name.get(), label.get(), args.get(), nullptr); });
    EXPECT_EQ(e.code(), ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"ledger closed");
    (void)request();
    EXPECT_EQ(held(a).value()->get_int64(), 9);
}

TEST_F(NativeCall, GetNodeWithoutValueIsNoneAndOtherCallsRefuseThatStatus) {
    Owned name = text("G");
    Owned sub = integer(1);
    peer.write(reply(kFirstCall, 1009, {}));
    Owned result(varn.execute(GET_NODE, MetaType::VARIANT, name.get(), nullptr, sub.get(), nullptr));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->get_type(), Variable::NONE);
    (void)request();

    peer.write(reply(kFirstCall + 2, 1009, {0x03, 0x01, '?'}));
    CoreException e =
        scripted::failureOf([&] { delete varn.execute(DATA, MetaType::VARIANT, name.get(), nullptr, sub.get(), nullptr); });
    EXPECT_EQ(e.wwhat(), L"?");
    (void)request();

    // TUPLE: a string and a variant.
    Owned cls = text("C");
    peer.write(reply(kFirstCall + 4, 0, {0x08, 0x01, 's', 'q', 'u', 'a', 'r', 'e', 0x03, 0x04, 0x24}));
    result.reset(varn.execute(VALUE_CLASSMETHOD, MetaType::TUPLE, cls.get(), cls.get(), nullptr, nullptr));
    ASSERT_EQ(result->get_type(), Variable::ARRAY);
    EXPECT_EQ(result->get_array_item(0)->toString(), L"square");
    EXPECT_EQ(result->get_array_item(1)->get_int64(), 36);
    (void)request();
}

TEST_F(NativeCall, ObjectReferencesBecomeProxiesOrAreReleased) {
    Owned cls = text("C");
    // The same reference twice as a variant: one proxy, held twice; the second
    // sighting is queued for release.
    for (uint32_t i = 0; i < 2; ++i) {
        peer.write(reply(kFirstCall + 2 * i, 0, {0x04, 0x19, '1', '7'}));
        Owned result(varn.execute(VALUE_CLASSMETHOD, MetaType::VARIANT, cls.get(), cls.get(), nullptr, nullptr));
        ASSERT_EQ(result->get_type(), Variable::EXT_OBJECT);
        EXPECT_EQ(result->get_pointer(), &fakehost::proxies().front());
        (void)request();
    }
    EXPECT_EQ(fakehost::proxies().size(), 1u);
    // Read as a string, a reference is not wanted and goes to the release list.
    peer.write(reply(kFirstCall + 4, 0, {0x04, 0x19, '2', '3'}));
    Owned asText(varn.execute(VALUE_CLASSMETHOD, MetaType::STRING, cls.get(), cls.get(), nullptr, nullptr));
    (void)request();
    EXPECT_EQ(peer.connection->dump_proxy_maps().substr(peer.connection->dump_proxy_maps().find(L"Pending")),
              L"PendingReleaseList:17,23");

    // A proxy as the primary name is sent as its reference.
    Owned proxy(Variable::new_extension_object(&fakehost::proxies().front()));
    Owned member = text("Name");
    peer.write(reply(kFirstCall + 6, 0, {0x03, 0x01, 'x'}));
    Owned value(varn.execute(GET_PROPERTY, MetaType::STRING, proxy.get(), member.get(), nullptr, nullptr));
    EXPECT_EQ(request(), expectedRequest(kFirstCall + 6, 29, {0x04, 0x19, '1', '7', 0x06, 0x01, 'N', 'a', 'm', 'e'}));
}

TEST_F(NativeCall, BadRequestsFailBeforeSendingAndBadRepliesLeaveTheExecutorUsable) {
    Owned name = text("G");
    int host = 0;
    Owned object(Variable::new_extension_object(&host));
    CoreException e = scripted::failureOf(
        [&] { delete varn.execute(SET_NODE, MetaType::NONE, name.get(), nullptr, object.get(), name.get()); });
    EXPECT_EQ(e.code(), ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"Object as global subscript not supported");
    // A reference in global mode is an object as well.
    Owned ref = referenceTo(Variable::new_integer(1));
    e = scripted::failureOf(
        [&] { delete varn.execute(KILL_NODE, MetaType::NONE, name.get(), nullptr, ref.get(), nullptr); });
    EXPECT_EQ(e.wwhat(), L"Object as global subscript not supported");
    EXPECT_TRUE(fakehost::events().empty());

    // A reply element claiming more bytes than the body holds.
    peer.write(reply(kFirstCall, 0, {0x09, 0x01, 'a', 'b'}));
    e = scripted::failureOf([&] { delete varn.execute(GET_NODE, MetaType::STRING, name.get(), nullptr, nullptr, nullptr); });
    EXPECT_EQ(e.code(), ERROR_NOT_LIST);
    EXPECT_NE(e.wwhat().find(L"extends past the end of the list"), std::wstring::npos);
    // The first message the server sees is that call, whole: nothing of the
    // refused requests went out ahead of it.
    EXPECT_EQ(request(), expectedRequest(kFirstCall, 1, {0x03, 0x01, 'G'}));

    peer.write(reply(kFirstCall + 2, 0, {0x03, 0x01, 'v'}));
    Owned value(varn.execute(GET_NODE, MetaType::STRING, name.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->toString(), L"v");
    EXPECT_EQ(request(), expectedRequest(kFirstCall + 2, 1, {0x03, 0x01, 'G'}));
}

TEST_F(NativeCall, ReferencesOutliveTheReplyBufferWhenElementsAreBorrowed) {
    CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    Owned ref = referenceTo(Variable::new_integer(0));
    Owned cls = text("C");
    peer.write(reply(kFirstCall, 0, {0x04, 0x01, 'x', 'y'}));
    Owned result(varn.execute(VOID_CLASSMETHOD, MetaType::NONE, cls.get(), cls.get(), ref.get(), nullptr));
    (void)request();
    // The next reply lands in the same buffer.
    peer.write(reply(kFirstCall + 2, 0, {0x04, 0x01, 'Q', 'Q'}));
    Owned other(varn.execute(VALUE_CLASSMETHOD, MetaType::STRING, cls.get(), cls.get(), nullptr, nullptr));
    (void)request();
    CoreOption::set_BORROW_BUFFER_ELEMENTS(false);
    Owned kept(held(ref).value()->convert_to_wstring_variable());
    EXPECT_EQ(kept->get_wstring(), L"xy");
}

TEST(VARNReferenceValue, ConvertsOnRequest) {
    Owned answer(Variable::new_integer(42));
    VARNReference ref(answer.get(), MetaType::STRING);
    Owned asStored(ref.getValue(MetaType::NONE));
    EXPECT_EQ(asStored->get_type(), Variable::CCHARS);
    EXPECT_EQ(asStored->toString(), L"42");
    Owned asInteger(ref.getValue(MetaType::INTEGER));
    EXPECT_EQ(asInteger->get_int64(), 42);
    Owned type(ref.getType());
    EXPECT_EQ(type->get_int64(), static_cast<int>(MetaType::STRING));
    delete ref.setType(MetaType::NONE);
    Owned borrowed(ref.getValue(MetaType::NONE));
    EXPECT_EQ(borrowed->get_int64(), 42);
    // Setting a value from a clone that borrows the stored one is safe.
    delete ref.setValue(borrowed.get());
    borrowed.reset(ref.getValue(MetaType::TUPLE));
    EXPECT_EQ(borrowed->get_int64(), 42);
    delete ref.setValue(nullptr);
    Owned none(ref.getValue(MetaType::NONE));
    EXPECT_EQ(none->get_type(), Variable::NONE);
}
