///
/// \file    loadCollectionXMLParser.cpp
/// \brief   The SAX handler of collection files.
///
#include "loadCollectionXMLParser.h"

#include <cmath>

#include "zelkXMLHandler.h"

// Builds deviceCollection records from the SAX events of a collection file and gathers them in
// deviceCollectionV. Character data only piles up in pendingText; the next start or end tag
// flushes it through takeText(), which files it by the current state, before acting on the tag
// itself. A collection and its current member are assembled in devCollection and cMember, reset by
// their start tags and appended by their end tags.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

const QString loadCollectionXMLParser::tagConfig = QStringLiteral("config");
const QString loadCollectionXMLParser::tagGroup = QStringLiteral("collection");
const QString loadCollectionXMLParser::tagDescription = QStringLiteral("description");
const QString loadCollectionXMLParser::tagAttributes = QStringLiteral("attributes");
const QString loadCollectionXMLParser::tagAttribute = QStringLiteral("attribute");
const QString loadCollectionXMLParser::tagMember = QStringLiteral("member");
const QString loadCollectionXMLParser::tagDevice = QStringLiteral("device");

using zelkXML::sameName;

loadCollectionXMLParser::loadCollectionXMLParser() {}

loadCollectionXMLParser::~loadCollectionXMLParser() {}

void loadCollectionXMLParser::takeText() {
    const std::string text = zelkXML::latin1Trimmed(pendingText);
    // Cleared before the early return, so that white space between tags does not end up in front
    // of the next text.
    pendingText.clear();
    if (text.empty()) {
        return;  // white space only: the reader would not have reported it
    }
    switch (state) {
    case WaitingForDescription:
        devCollection.description = text;
        break;
    case WaitingForDevice:
        cMember.deviceName = text;
        break;
    case WaitingForAttribute:
        attributeName = text;
        break;
    case NotWaiting:
        break;
    }
}

bool loadCollectionXMLParser::handleStart(const QString& name, const QXmlAttributes& attributes) {
    if (sameName(name, tagConfig)) {
        return true;
    }
    if (sameName(name, tagGroup)) {
        devCollection = deviceCollection();
        devCollection.name = zelkXML::latin1(attributes.value(QStringLiteral("id")));
        state = NotWaiting;
    } else if (sameName(name, tagDescription)) {
        state = WaitingForDescription;
    } else if (sameName(name, tagAttributes)) {
        state = NotWaiting;
    } else if (sameName(name, tagAttribute)) {
        state = WaitingForAttribute;
    } else if (sameName(name, tagMember)) {
        cMember = collectionMember();
        bool ok = false;
        // An absent pos reads as an empty string, which leaves ok false and gives position 0;
        // "2.5" gives 2.5.
        const float pos = attributes.value(QStringLiteral("pos")).toFloat(&ok);
        // A position that is not a finite number would break the ordering of the position maps.
        cMember.devicePosition = (ok && std::isfinite(pos)) ? pos : 0.0f;
        state = NotWaiting;
    } else if (sameName(name, tagDevice)) {
        state = WaitingForDevice;
    } else {
        // An unknown tag is refused: in Qt's SAX interface, false from startElement stops the
        // parse.
        return false;
    }
    return true;
}

void loadCollectionXMLParser::handleEnd(const QString& name) {
    if (sameName(name, tagGroup)) {
        deviceCollectionV.push_back(devCollection);
    } else if (sameName(name, tagMember)) {
        // For a device element holding A, its end tag makes takeText() store A in
        // cMember.deviceName, and the member's end tag then appends the finished cMember here.
        devCollection.cMembers.push_back(cMember);
    } else if (sameName(name, tagAttribute)) {
        devCollection.attributes.push_back(attributeName);
    }
}

bool loadCollectionXMLParser::startElement(const QString&, const QString& localName, const QString& qName,
                                           const QXmlAttributes& attributes) {
    return zelkXML::handlerWall("loadCollectionXMLParser::startElement", [&] {
        if (!nesting.enter()) {
            return false;
        }
        // Text ahead of this tag belongs to what came before it, so it must be filed before
        // handleStart() changes the state.
        takeText();
        return handleStart(zelkXML::localNameOf(localName, qName), attributes);
    });
}

bool loadCollectionXMLParser::endElement(const QString&, const QString& localName, const QString& qName) {
    return zelkXML::handlerWall("loadCollectionXMLParser::endElement", [&] {
        nesting.leave();
        // Must precede handleEnd(), which appends copies: text filed later would miss the stored
        // record.
        takeText();
        handleEnd(zelkXML::localNameOf(localName, qName));
        return true;
    });
}

// A SAX reader may deliver one text in several pieces, so they are joined here and interpreted
// only at the next tag.
bool loadCollectionXMLParser::characters(const QString& str) {
    return zelkXML::appendText("loadCollectionXMLParser::characters", pendingText, str);
}

QT_WARNING_POP
