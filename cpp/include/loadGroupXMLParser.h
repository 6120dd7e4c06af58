///
/// \file    loadGroupXMLParser.h
/// \brief   SAX handler of group files and the records it fills: `deviceGroup` (a group as read:
///          id, description, member names, collection references) and `collectionInGroup` (a
///          collection crossed with one attribute).
///
#ifndef ZELK_LOAD_GROUP_XML_PARSER_H
#define ZELK_LOAD_GROUP_XML_PARSER_H

#include <string>
#include <vector>

#include <QtGlobal>
// Qt 5.15 deprecates its SAX classes; they are what these files are read with.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QString>
#include <QXmlDefaultHandler>

#include "deviceCollection.h"
#include "zelkXMLHandler.h"

/// A collection reference inside a group: one channel per device, device + delimiter + attrib.
class collectionInGroup {
public:
    collectionInGroup() {}
    virtual ~collectionInGroup() {}
    std::string id;
    std::string attrib;
};

/// A group as read from a file.
class deviceGroup {
public:
    deviceGroup() {}
    virtual ~deviceGroup() {}

    std::string id;  // as given, untrimmed
    std::string description;
    std::vector<collectionMember> members;  // declared for members with positions; never filled
    std::vector<std::string> xmlMembers;    // channel names, in file order
    std::vector<collectionInGroup> collections;

    std::string getID() const { return id; }
    std::string getName() const { return id; }
    std::string getDescription() const { return description; }
    std::vector<collectionMember> getCMembers() const { return members; }
    std::vector<collectionInGroup> getCollections() const { return collections; }
    std::vector<std::string> getXMLMembers() const { return xmlMembers; }
};

class loadGroupXMLParser : public QXmlDefaultHandler {
public:
    loadGroupXMLParser();
    ~loadGroupXMLParser() override;

    bool startElement(const QString& namespaceURI, const QString& localName, const QString& qName,
                      const QXmlAttributes& attributes) override;
    bool endElement(const QString& namespaceURI, const QString& localName, const QString& qName) override;
    bool characters(const QString& str) override;

    std::vector<deviceGroup> groups;  // completed groups, in file order

    enum State {
        NotWaiting,                // text here fails the parse
        WaitingForDescription,     // the group's description
        WaitingForStatusGroup,     // ignored
        WaitingForMember,          // ignored
        WaitingForName,            // the current member name
        WaitingForNelem,           // ignored
        WaitingForStatus,          // ignored
        WaitingForRule,            // ignored
        WaitingForDataType,        // ignored
        WaitingForId,              // the collection reference's id
        WaitingForAttrib,          // the collection reference's attribute
        WaitingForCollectiveType   // ignored
    };
    State state = NotWaiting;
    deviceGroup group;             // the group being read
    collectionInGroup collection;  // the reference being read
    std::string xmlMem;            // the current member name; never cleared

    static const QString tagCollection_list;
    static const QString tagGroup;
    static const QString tagDescription;
    static const QString tagStatusGroup;
    static const QString tagMember;
    static const QString tagName;
    static const QString tagNelem;
    static const QString tagStatus;
    static const QString tagRule;
    static const QString tagDataType;
    static const QString tagCollection;
    static const QString tagId;
    static const QString tagAttrib;
    static const QString tagCollectiveType;

private:
    /// Applies the text reported since the last tag, joined (the reader may report one text in
    /// pieces) and trimmed; false for text where none is expected.
    bool takeText();
    bool handleStart(const QString& name, const QXmlAttributes& attributes);
    void handleEnd(const QString& name);

    QString pendingText;
    zelkXML::Nesting nesting;
};

QT_WARNING_POP

#endif  // ZELK_LOAD_GROUP_XML_PARSER_H
