///
/// \file    loadGroupXMLParser.cpp
/// \brief   The SAX handler of group files.
///
#include "loadGroupXMLParser.h"

#include <cstdio>

#include "zelkXMLHandler.h"

// Builds deviceGroup records, with their members and collections, from the SAX events of a group
// file and gathers them in groups. Text is buffered in pendingText and filed by takeText() at the
// next tag, according to the state that the last waiting tag selected. Unlike a plain filter, it
// can reject content: text met while no tag is waited for, or a refused start tag, makes the
// handler return false, which stops the parse.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

const QString loadGroupXMLParser::tagCollection_list = QStringLiteral("config");
const QString loadGroupXMLParser::tagGroup = QStringLiteral("group");
const QString loadGroupXMLParser::tagDescription = QStringLiteral("description");
const QString loadGroupXMLParser::tagStatusGroup = QStringLiteral("statusGroup");
const QString loadGroupXMLParser::tagMember = QStringLiteral("member");
const QString loadGroupXMLParser::tagName = QStringLiteral("name");
const QString loadGroupXMLParser::tagNelem = QStringLiteral("nelem");
const QString loadGroupXMLParser::tagStatus = QStringLiteral("status");
const QString loadGroupXMLParser::tagRule = QStringLiteral("rule");
const QString loadGroupXMLParser::tagDataType = QStringLiteral("datatype");
const QString loadGroupXMLParser::tagCollection = QStringLiteral("collection");
const QString loadGroupXMLParser::tagId = QStringLiteral("id");
const QString loadGroupXMLParser::tagAttrib = QStringLiteral("attribute");
const QString loadGroupXMLParser::tagCollectiveType = QStringLiteral("collectivetype");

using zelkXML::sameName;

loadGroupXMLParser::loadGroupXMLParser() {}

loadGroupXMLParser::~loadGroupXMLParser() {}

// Returns false only for non-blank text in state NotWaiting; both callers then leave their tag
// unhandled.
bool loadGroupXMLParser::takeText() {
    const std::string text = zelkXML::latin1Trimmed(pendingText);
    pendingText.clear();
    if (text.empty()) {
        return true;  // white space only: the reader would not have reported it
    }
    switch (state) {
    case NotWaiting:
        std::printf("Unexpected state in loadGroupXMLParser::characters: '%s'\n", text.c_str());
        std::fflush(stdout);
        return false;
    case WaitingForDescription:
        group.description = text;
        break;
    case WaitingForName:
        xmlMem = text;
        break;
    case WaitingForId:
        collection.id = text;
        break;
    case WaitingForAttrib:
        collection.attrib = text;
        break;
    // Text of the remaining waiting states, such as that of nelem or rule, is accepted and
    // dropped.
    default:
        break;
    }
    return true;
}

bool loadGroupXMLParser::handleStart(const QString& name, const QXmlAttributes& attributes) {
    // Pairs each text-bearing tag with the state under which takeText() files its text; a new tag
    // of this kind needs a row here, and a case there if its text is to be kept.
    static const zelkXML::WaitingTag<State> waiting[] = {
        {&tagDescription, WaitingForDescription}, {&tagStatusGroup, WaitingForStatusGroup},
        {&tagMember, WaitingForMember},           {&tagName, WaitingForName},
        {&tagNelem, WaitingForNelem},             {&tagStatus, WaitingForStatus},
        {&tagRule, WaitingForRule},               {&tagDataType, WaitingForDataType},
        {&tagId, WaitingForId},                   {&tagAttrib, WaitingForAttrib},
        {&tagCollectiveType, WaitingForCollectiveType},
    };
    if (sameName(name, tagCollection_list)) {
        return true;
    }
    if (sameName(name, tagGroup)) {
        group = deviceGroup();
        // For an absent attribute value() returns an empty string, so a group without an id is not
        // refused here.
        group.id = zelkXML::latin1(attributes.value(QStringLiteral("id")));
        return true;
    }
    if (sameName(name, tagCollection)) {
        // Starts from a fresh record, so a collection lacking an id or attribute does not inherit
        // those of the one before.
        collection = collectionInGroup();
        return true;
    }
    return zelkXML::startWaiting(name, waiting, state);
}

void loadGroupXMLParser::handleEnd(const QString& name) {
    if (sameName(name, tagGroup)) {
        // Appended only at the end tag, so a group still open when the parse stops never reaches
        // groups.
        groups.push_back(group);
    } else if (sameName(name, tagMember)) {
        // The name arrives through the name element: with X inside it, its end tag stores X in
        // xmlMem, and the member's end tag appends X here.
        group.xmlMembers.push_back(xmlMem);
    } else if (sameName(name, tagCollection)) {
        group.collections.push_back(collection);
    }
}

bool loadGroupXMLParser::startElement(const QString&, const QString& localName, const QString& qName,
                                      const QXmlAttributes& attributes) {
    return zelkXML::handlerWall("loadGroupXMLParser::startElement", [&] {
        if (!nesting.enter()) {
            return false;
        }
        // The order matters: pending text is filed under the old state first, and a refusal
        // short-circuits handleStart().
        return takeText() && handleStart(zelkXML::localNameOf(localName, qName), attributes);
    });
}

bool loadGroupXMLParser::endElement(const QString&, const QString& localName, const QString& qName) {
    return zelkXML::handlerWall("loadGroupXMLParser::endElement", [&] {
        // Undoes the enter() of the matching start tag, ahead of the early return below.
        nesting.leave();
        if (!takeText()) {
            return false;
        }
        handleEnd(zelkXML::localNameOf(localName, qName));
        return true;
    });
}

bool loadGroupXMLParser::characters(const QString& str) {
    return zelkXML::appendText("loadGroupXMLParser::characters", pendingText, str);
}

QT_WARNING_POP
