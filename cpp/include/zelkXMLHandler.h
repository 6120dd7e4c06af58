///
/// \file    zelkXMLHandler.h
/// \brief   What the SAX handlers of the XML files share: the element's local name, text as
///          trimmed Latin-1 bytes, and the wall that keeps exceptions out of the Qt reader.
///
#ifndef ZELK_XML_HANDLER_H
#define ZELK_XML_HANDLER_H

#include <cstddef>
#include <exception>
#include <iostream>
#include <string>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QXmlDefaultHandler;

namespace zelkXML {

/// Element levels a file may nest. The collection, group and snapshot files have four (config,
/// collection or group, member or attributes, and a member's fields); the rest is room for files
/// that nest known elements in odd places, which the readers allow. Qt's reader recurses once
/// per level, so a damaged file nesting thousands of levels would use up the stack.
constexpr int XML_MAX_NESTING = 16;

/// The local name (a prefix such as "zelk:" dropped), also when the reader gives none.
inline QString localNameOf(const QString& localName, const QString& qName) {
    return localName.isEmpty() ? qName.section(QLatin1Char(':'), -1) : localName;
}

inline bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

/// Text as Latin-1 bytes (characters beyond Latin-1 become '?'), as given.
inline std::string latin1(const QString& s) {
    const QByteArray b = s.toLatin1();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

/// Element text: trimmed of white space, as Latin-1 bytes.
inline std::string latin1Trimmed(const QString& s) { return latin1(s.trimmed()); }

/// Parses the file with Qt's simple SAX reader (namespaces on, white-space-only text not
/// reported) and the handler: true when the reader accepted the whole document. A file whose
/// document type declaration has an internal subset is refused, with a line saying so, before
/// the reader runs.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
bool parseFile(QXmlDefaultHandler& handler, const std::string& path);
QT_WARNING_POP

/// True when the prolog of `document` (the file's bytes, read as ASCII) holds a document type
/// declaration with an internal subset, "<!DOCTYPE name ... [". Comments and processing
/// instructions before it are skipped, quoted identifiers are not looked into, and the scan
/// stops at the first element.
bool hasInternalSubset(const std::string& document);

/// The depth of the element being read. A start beyond XML_MAX_NESTING is refused with a line
/// saying so, which fails the parse before the reader goes deeper.
class Nesting {
public:
    bool enter() {
        if (depth >= XML_MAX_NESTING) {
            std::cout << "ZELK XML FILE REFUSED: elements nested deeper than " << XML_MAX_NESTING << " levels"
                      << std::endl;
            return false;
        }
        ++depth;
        return true;
    }
    void leave() {
        if (depth > 0) {
            --depth;
        }
    }

private:
    int depth = 0;
};

/// Runs a handler body; an exception is reported and fails the parse instead of crossing into Qt.
template <typename F>
bool handlerWall(const char* where, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::cout << where << ": " << e.what() << std::endl;
    } catch (...) {
        std::cout << where << ": unknown exception" << std::endl;
    }
    return false;
}

/// A tag whose text the handler waits for next, and the state that waits for it.
template <typename State>
struct WaitingTag {
    const QString* tag;
    State state;
};

/// Takes the state of the first row whose tag is `name`; false when no row has it.
template <typename State, std::size_t N>
bool startWaiting(const QString& name, const WaitingTag<State> (&rows)[N], State& state) {
    for (const WaitingTag<State>& w : rows) {
        if (sameName(name, *w.tag)) {
            state = w.state;
            return true;
        }
    }
    return false;
}

/// The handlers' characters: text may come in pieces, so it is joined until the next tag.
inline bool appendText(const char* where, QString& pendingText, const QString& str) {
    return handlerWall(where, [&] {
        pendingText += str;
        return true;
    });
}

}  // namespace zelkXML

#endif  // ZELK_XML_HANDLER_H
