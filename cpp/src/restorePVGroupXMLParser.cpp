///
/// \file    restorePVGroupXMLParser.cpp
/// \brief   The SAX handler of snapshot files and SplitString.
///
#include "restorePVGroupXMLParser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "zelkXMLHandler.h"

// Turns the SAX events of a snapshot file into a group holding its settable members, and splits
// strings at a character. Character data is only gathered in pendingText; each start or end tag
// first has takeText interpret it by the current state, then handles the tag itself. One scratch
// member is filled tag by tag and copied into pvd at its end tag, and the group receives the array
// and the count at its own end tag. The group element must therefore come before its members, and
// nelem before val, because setting the count clears the values. A handler that returns false
// stops the reader.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

const QString restorePVGroupXMLParser::tagConfig = QStringLiteral("config");
const QString restorePVGroupXMLParser::tagGroup = QStringLiteral("group");
const QString restorePVGroupXMLParser::tagNPV = QStringLiteral("npv");
const QString restorePVGroupXMLParser::tagDescription = QStringLiteral("description");
const QString restorePVGroupXMLParser::tagStatusGroup = QStringLiteral("statusGroup");
const QString restorePVGroupXMLParser::tagMember = QStringLiteral("member");
const QString restorePVGroupXMLParser::tagName = QStringLiteral("name");
const QString restorePVGroupXMLParser::tagNelem = QStringLiteral("nelem");
const QString restorePVGroupXMLParser::tagStatus = QStringLiteral("status");
const QString restorePVGroupXMLParser::tagRule = QStringLiteral("rule");
const QString restorePVGroupXMLParser::tagVal = QStringLiteral("val");
const QString restorePVGroupXMLParser::tagSettable = QStringLiteral("settable");

using zelkXML::sameName;

namespace {

/// The member's values as strings: token j to element j, elements without a token empty.
void storeStrings(PVDataHolder& member, const std::vector<std::string>& tokens) {
    // Bounded by both the count and the allocated size. With nelem 3 and the tokens "1" and "2",
    // the elements become "1", "2" and "".
    for (unsigned int j = 0; j < member.nelem && j < member.size; ++j) {
        zelkBounds::copyBounded(member.val[j].str, MAX_STRING_SIZE, j < tokens.size() ? tokens[j].c_str() : "");
    }
    member.dataType = ZELK_STRING;
}

}  // namespace

// Empty pieces are kept, so positions stay aligned with elements: "a", two blanks and "b" split at
// a blank give "a", "" and "b". A null or empty str gives one empty piece, never an empty vector.
std::vector<std::string> SplitString(const char* str, char c) {
    std::vector<std::string> pieces;
    const std::string s = str != nullptr ? str : "";
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type at = s.find(c, from);
        if (at == std::string::npos) {
            pieces.push_back(s.substr(from));
            return pieces;
        }
        pieces.push_back(s.substr(from, at - from));
        // Continues behind the separator. If that was the last character, from equals the length
        // and substr yields a final empty piece.
        from = at + 1;
    }
}

restorePVGroupXMLParser::restorePVGroupXMLParser() {}

restorePVGroupXMLParser::~restorePVGroupXMLParser() {}

bool restorePVGroupXMLParser::refuse(const std::string& why) {
    std::cout << "SNAPSHOT FILE REFUSED: " << why << std::endl;
    return false;
}

// The text is cleared before it is judged, so nothing from one element runs into the next, whether
// it is accepted or not.
bool restorePVGroupXMLParser::takeText() {
    const std::string text = zelkXML::latin1Trimmed(pendingText);
    pendingText.clear();
    if (text.empty()) {
        return true;  // white space only: the reader would not have reported it
    }
    if (state == NotWaiting) {
        std::printf("Unexpected: '%s'\n", text.c_str());
        std::fflush(stdout);
        return false;
    }
    if (!groupSeen) {
        return refuse("text before the group element: '" + text + "'");
    }
    switch (state) {
    case WaitingForName:
        // A name must leave room for its terminator. A longer one is refused instead of cut, as a
        // cut name would denote a different channel.
        if (text.size() >= PVNAME_SIZE) {
            return refuse("channel name of " + std::to_string(text.size()) + " bytes (at most " +
                          std::to_string(PVNAME_SIZE - 1) + "): " + text);
        }
        zelkBounds::copyBounded(member.pv, PVNAME_SIZE, text.c_str());
        break;
    case WaitingForNelem: {
        // strtoll sets errno only on failure, so a stale ERANGE would otherwise refuse a good
        // count.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(text.c_str(), &end, 10);
        // Text without leading digits leaves end at the start and n at 0, and is let through;
        // "12abc" reads as 12. Negative counts must be caught here, before the cast to unsigned.
        if (end != text.c_str() && (n < 0 || errno == ERANGE)) {
            return refuse("element count " + text + " of " + member.pv);
        }
        if (n > static_cast<long long>(SNAPSHOT_MAX_NELEM)) {
            return refuse("element count " + text + " of " + member.pv + " (at most " +
                          std::to_string(SNAPSHOT_MAX_NELEM) + ")");
        }
        member.setNelem(static_cast<unsigned int>(n));  // 0, also text that is no number, counts as 1
        std::memset(member.val.get(), 0, sizeof(ZELK_DATATYPE_UNION) * member.size);  // a grown array is uninitialised
        break;
    }
    case WaitingForVal: {
        const unsigned int n = member.nelem;
        // A single element keeps its inner blanks: "ON LINE" is one value with nelem 1, but "ON"
        // and "LINE" with nelem 2.
        std::vector<std::string> tokens = n <= 1 ? std::vector<std::string>{text} : SplitString(text.c_str(), ' ');
        // Cutting comes before the length check, so an overlong token beyond the count does not
        // refuse the file.
        if (tokens.size() > n) {
            tokens.resize(n);  // tokens beyond the element count are ignored
        }
        for (const std::string& t : tokens) {
            if (t.size() >= MAX_STRING_SIZE) {
                return refuse("value of " + std::to_string(t.size()) + " bytes (at most " +
                              std::to_string(MAX_STRING_SIZE - 1) + ") for " + member.pv);
            }
        }
        storeStrings(member, tokens);  // elements the text does not reach are empty, not left-over bytes
        break;
    }
    case WaitingForSettable:
        // Only the exact text "true" counts; "TRUE" or "1" leaves the member out of the group.
        settable = text == "true";
        break;
    // Text of the other elements is dropped. That includes npv: the group's count comes from the
    // members actually stored.
    default:
        break;
    }
    return true;
}

bool restorePVGroupXMLParser::handleStart(const QString& name, const QXmlAttributes& attributes) {
    static const zelkXML::WaitingTag<State> waiting[] = {
        {&tagNPV, WaitingForNPV},     {&tagDescription, WaitingForDescription}, {&tagStatusGroup, WaitingForStatusGroup},
        {&tagName, WaitingForName},   {&tagNelem, WaitingForNelem},             {&tagStatus, WaitingForStatus},
        {&tagRule, WaitingForRule},   {&tagVal, WaitingForVal},                 {&tagSettable, WaitingForSettable},
    };
    if (sameName(name, tagConfig)) {
        state = WaitingForConfig;
        return true;
    }
    if (sameName(name, tagGroup)) {
        // icount is not reset here, so a second group would start partway into a new array.
        if (groupSeen) {
            return refuse("a second group element");
        }
        const std::string id = zelkXML::latin1(attributes.value(QStringLiteral("id")));
        // The suffix is counted although it is not appended here, so that id, suffix and
        // terminator together fit a group name.
        if (id.size() + std::strlen(SNAPSHOT_RESTORE_SUFFIX) >= PVGROUP_PSEUDO_SIZE) {
            return refuse("group id of " + std::to_string(id.size()) + " bytes");
        }
        groupSeen = true;
        group = PVGroup();
        group.setName(id.c_str());
        // Allocated at full capacity once, so storing a member never has to grow the array.
        pvd = PVGroupMembers(new PVDataHolder[SNAPSHOT_MAX_MEMBERS]);
        state = WaitingForGroup;
        return true;
    }
    if (sameName(name, tagMember)) {
        if (!groupSeen) {
            return refuse("a member before the group element");
        }
        // Each member starts afresh: a member without a value or a settable flag must not take
        // the previous member's.
        member = PVDataHolder();
        settable = false;
        state = WaitingForMember;
        return true;
    }
    if (sameName(name, tagVal)) {
        // The writer's text of an empty string is blanks, which the reader drops: without this
        // the member would keep no data type, and the group write refuses such a member.
        storeStrings(member, {});
    }
    return zelkXML::startWaiting(name, waiting, state);
}

bool restorePVGroupXMLParser::handleEnd(const QString& name) {
    if (sameName(name, tagGroup)) {
        group.pvdata = pvd;
        group.npv = icount;
    } else if (sameName(name, tagMember) && settable) {
        // Tested before the store: once icount equals the maximum, the next settable member is
        // refused, while members that are not settable take no room.
        if (icount >= SNAPSHOT_MAX_MEMBERS) {
            return refuse("more than " + std::to_string(SNAPSHOT_MAX_MEMBERS) + " settable members");
        }
        pvd[icount++] = member;
    }
    return true;
}

bool restorePVGroupXMLParser::startElement(const QString&, const QString& localName, const QString& qName,
                                           const QXmlAttributes& attributes) {
    return zelkXML::handlerWall("restorePVGroupXMLParser::startElement", [&] {
        if (!nesting.enter()) {
            return false;
        }
        // The pending text precedes this tag, so it must be taken under the old state, before
        // handleStart changes it.
        return takeText() && handleStart(zelkXML::localNameOf(localName, qName), attributes);
    });
}

bool restorePVGroupXMLParser::endElement(const QString&, const QString& localName, const QString& qName) {
    return zelkXML::handlerWall("restorePVGroupXMLParser::endElement", [&] {
        // Leaves the level even if the text is then refused, which keeps the calls paired with
        // enter. The text goes first here too: the end of settable sets the flag that the end of
        // member tests.
        nesting.leave();
        return takeText() && handleEnd(zelkXML::localNameOf(localName, qName));
    });
}

bool restorePVGroupXMLParser::characters(const QString& str) {
    // A reader may deliver one element's text in several pieces, so it is joined here and
    // interpreted only at the next tag.
    return zelkXML::appendText("restorePVGroupXMLParser::characters", pendingText, str);
}

QT_WARNING_POP
