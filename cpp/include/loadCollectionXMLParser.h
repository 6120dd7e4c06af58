///
/// \file    loadCollectionXMLParser.h
/// \brief   SAX handler of collection files: builds device collections from "config",
///          "collection", "description", "attributes", "attribute", "member" and "device" elements
///          (local names, any prefix, any letter case); any other element fails the parse.
///
#ifndef ZELK_LOAD_COLLECTION_XML_PARSER_H
#define ZELK_LOAD_COLLECTION_XML_PARSER_H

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

class loadCollectionXMLParser : public QXmlDefaultHandler {
public:
    loadCollectionXMLParser();
    ~loadCollectionXMLParser() override;

    bool startElement(const QString& namespaceURI, const QString& localName, const QString& qName,
                      const QXmlAttributes& attributes) override;
    bool endElement(const QString& namespaceURI, const QString& localName, const QString& qName) override;
    bool characters(const QString& str) override;

    std::vector<deviceCollection> deviceCollectionV;  // the collections read so far

    enum State {
        NotWaiting,             // text is ignored
        WaitingForDescription,  // text is the collection's description
        WaitingForDevice,       // text is the member's device name
        WaitingForAttribute     // text is the last attribute name
    };
    State state = NotWaiting;
    deviceCollection devCollection;  // the collection being built
    collectionMember cMember;        // the member being built
    std::string attributeName;       // the last attribute text

    static const QString tagConfig;
    static const QString tagGroup;
    static const QString tagDescription;
    static const QString tagAttributes;
    static const QString tagAttribute;
    static const QString tagMember;
    static const QString tagDevice;

private:
    /// Applies the text reported since the last tag, joined (the reader may report one text in
    /// pieces) and trimmed; nothing when it is blank.
    void takeText();
    bool handleStart(const QString& name, const QXmlAttributes& attributes);
    void handleEnd(const QString& name);

    QString pendingText;
    zelkXML::Nesting nesting;
};

QT_WARNING_POP

#endif  // ZELK_LOAD_COLLECTION_XML_PARSER_H
