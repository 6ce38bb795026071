/*
 * Checks that QML text items cannot render text bound from outside as markup. A small hand-written
 * reader scans QML source while tracking comments, strings and braces. It turns each object block
 * into a Block holding its type, whether it is a file root or inline component, and the raw source
 * of its own text and textFormat bindings. problems() judges each Block against the list of
 * markup-capable types and returns located messages. One data-driven test pins the reader down on
 * small snippets, and a second walks every .qml file under the source tree's src folder and fails
 * if any message remains.
 */
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

// Text from the service or from a file must never be read as markup: a film title such as
// "<img src=...>" would otherwise fetch a remote image and draw whatever it likes. This reads
// every QML file of the app and insists that each text item showing anything but a literal does
// so as plain text.
namespace {

// Items that would interpret their text as rich text when it looks like markup.
const QStringList markupCapableTypes = {
    QStringLiteral("Text"), QStringLiteral("Label"), QStringLiteral("TextEdit"), QStringLiteral("TextArea")};

// One QML object as the reader found it; text and textFormat hold the trimmed source of the
// binding, not its evaluated value, and stay empty when the object does not set them.
struct Block
{
    QString type;
    bool isComponentRoot = false; // a file's root object or an inline component
    QString text; // the value bound to text, if any
    QString textFormat;
    // Line of the object's opening brace, counted from 1, used in the report.
    int line = 0;
};

// A small reader of QML object blocks: skips comments and strings, follows braces, and records
// for each object its type and the values of its own "text" and "textFormat" members.
class QmlBlocks
{
public:
    // The whole source is parsed at construction, and afterwards the object is only read through
    // blocks().
    explicit QmlBlocks(const QString &source)
        : m_source(source)
    {
        parseObjects(0, m_source.size(), true);
    }

    // Blocks come in the order of their opening braces, so a parent always comes before the
    // objects nested in it.
    const QList<Block> &blocks() const { return m_blocks; }

private:
    // Index of the character after the string/comment starting at i, or i when there is none.
    int skipOpaque(int i) const
    {
        const QChar c = m_source.at(i);
        if (c == u'/' && i + 1 < m_source.size() && m_source.at(i + 1) == u'/') {
            // For a line comment the result is the newline itself rather than the character after
            // it, so callers still see that newline as the end of a statement or value.
            const int end = m_source.indexOf(u'\n', i);
            return end < 0 ? m_source.size() : end;
        }
        if (c == u'/' && i + 1 < m_source.size() && m_source.at(i + 1) == u'*') {
            const int end = m_source.indexOf(QStringLiteral("*/"), i + 2);
            return end < 0 ? m_source.size() : end + 2;
        }
        if (c == u'"' || c == u'\'' || c == u'`') {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string; an unterminated string or block comment runs to the end of the source.
            int j = i + 1;
            while (j < m_source.size() && m_source.at(j) != c)
                j += m_source.at(j) == u'\\' ? 2 : 1;
            return std::min<int>(j + 1, m_source.size());
        }
        return i;
    }

    // Index of the brace closing the one at open.
    int matchingBrace(int open) const
    {
        // The character at open is a brace, so the depth becomes one at once; braces inside
        // strings and comments are jumped over, and with no match the source size is returned so
        // callers stop at the end.
        int depth = 0;
        for (int i = open; i < m_source.size();) {
            const int skipped = skipOpaque(i);
            if (skipped != i) {
                i = skipped;
                continue;
            }
            if (m_source.at(i) == u'{')
                ++depth;
            else if (m_source.at(i) == u'}' && --depth == 0)
                return i;
            ++i;
        }
        return m_source.size();
    }

    // The end of a member's value starting at i: the end of its line or a ";" outside brackets.
    int valueEnd(int i, int limit) const
    {
        // Brackets raise the depth, so a call or array split over lines stays one value; a bare
        // expression continued on the next line ends at the first newline, e.g. text: a followed
        // by a line ? b : "x" gives the value a.
        int depth = 0;
        while (i < limit) {
            const int skipped = skipOpaque(i);
            if (skipped != i) {
                i = skipped;
                continue;
            }
            const QChar c = m_source.at(i);
            if (c == u'(' || c == u'[' || c == u'{')
                ++depth;
            else if (c == u')' || c == u']' || c == u'}')
                --depth;
            else if (depth <= 0 && (c == u'\n' || c == u';'))
                return i;
            ++i;
        }
        return limit;
    }

    // Counts the newlines before i, so a brace on the first line gives 1.
    int lineAt(int i) const { return int(m_source.left(i).count(u'\n')) + 1; }

    // Objects between from and to; topLevel marks the file's root.
    void parseObjects(int from, int to, bool topLevel)
    {
        // The head's last line must read like Type {, prop: Type { or component Name: Type {, with
        // each dotted part of the type starting upper-case; group 1 is set only for an inline
        // component and group 3 is the type, so handler blocks such as onClicked: { never match.
        static const QRegularExpression header(
            QStringLiteral("^(?:(component)\\s+\\w+\\s*:\\s*)?(?:([\\w.]+)\\s*:\\s*)?([A-Z][\\w]*(?:\\.[A-Z]"
                           "\\w*)*)\\s*\\{$"));
        // Start of the current statement, reset after each newline, semicolon and closed block, so
        // the head of a block is the text since the last of these.
        int statementStart = from;
        for (int i = from; i < to;) {
            const int skipped = skipOpaque(i);
            if (skipped != i) {
                i = skipped;
                continue;
            }
            const QChar c = m_source.at(i);
            if (c == u'{') {
                const int close = matchingBrace(i);
                const QString head = m_source.mid(statementStart, i + 1 - statementStart).trimmed();
                // Only the head's last line is matched, so earlier lines of a statement spanning
                // several lines do not spoil it.
                const auto match = header.match(head.section(u'\n', -1).trimmed());
                if (match.hasMatch() && !head.endsWith(QStringLiteral(") {"))) {
                    Block block;
                    // Only the last dotted part is kept, so a qualified Controls.Label becomes
                    // Label and matches the markup-capable list.
                    block.type = match.captured(3).section(u'.', -1);
                    // Only the first object met at file level counts as the root, since topLevel
                    // is cleared right after it.
                    block.isComponentRoot = topLevel || !match.captured(1).isEmpty();
                    block.line = lineAt(i);
                    // The index is taken before recursing because nested objects are appended to
                    // m_blocks; members are then written through the index, not through a
                    // reference that those appends could invalidate.
                    const qsizetype index = m_blocks.size();
                    m_blocks.append(block);
                    parseObjects(i + 1, close, false);
                    parseMembers(i + 1, close, index);
                    topLevel = false;
                }
                // The whole braced region is stepped over whether or not it was an object; objects
                // nested in it were read by the recursive call.
                i = close + 1;
                statementStart = i;
                continue;
            }
            if (c == u'\n' || c == u';')
                statementStart = i + 1;
            ++i;
        }
    }

    // The object's own text and textFormat members (nested objects are skipped).
    void parseMembers(int from, int to, qsizetype index)
    {
        // Anchored at the offset, it takes an optional newline or semicolon, blanks, then text or
        // textFormat and a colon; a longer name such as textColor, or text.foo, fails at the
        // colon.
        static const QRegularExpression member(QStringLiteral("[\\n;]?\\s*(text|textFormat)[ \\t]*:"));
        // Depth counts every kind of bracket, so text members of nested objects and keys inside
        // expressions are not taken as this object's own.
        int depth = 0;
        for (int i = from; i < to;) {
            const int skipped = skipOpaque(i);
            if (skipped != i) {
                i = skipped;
                continue;
            }
            const QChar c = m_source.at(i);
            if (c == u'{' || c == u'(' || c == u'[') {
                ++depth;
            } else if (c == u'}' || c == u')' || c == u']') {
                --depth;
            } else if (depth == 0 && (i == from || c == u'\n' || c == u';')) {
                const auto match = member.match(m_source, i, QRegularExpression::NormalMatch,
                    QRegularExpression::AnchorAtOffsetMatchOption);
                if (match.hasMatch()) {
                    const int valueFrom = int(match.capturedEnd());
                    const int end = valueEnd(valueFrom, to);
                    const QString value = m_source.mid(valueFrom, end - valueFrom).trimmed();
                    if (match.captured(1) == QLatin1String("text"))
                        m_blocks[index].text = value;
                    else
                        m_blocks[index].textFormat = value;
                    // Resuming at the value's end lets the boundary that ended it start the next
                    // member match.
                    i = end;
                    continue;
                }
            }
            ++i;
        }
    }

    QString m_source;
    QList<Block> m_blocks;
};

// Accepts one string in double or single quotes with backslash escapes, optionally wrapped in
// qsTr(...): "Quit" and qsTr('Quit') pass, while qsTr("a") + name or a bare identifier do not.
bool isLiteral(const QString &value)
{
    static const QRegularExpression literal(
        QStringLiteral("^(?:qsTr\\(\\s*)?(\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*')(?:\\s*\\))?$"));
    return literal.match(value).hasMatch();
}

// Only the suffix is checked, so Text.PlainText and Label.PlainText both count.
bool isPlainText(const QString &format)
{
    return format.endsWith(QLatin1String(".PlainText"));
}

// Items that could show markup: where and why.
QStringList problems(const QString &source)
{
    QStringList found;
    const QmlBlocks reader(source);
    for (const Block &block : reader.blocks()) {
        // An object shows something only when it binds text to a non-literal; an unset text or a
        // quoted, possibly translated, literal brings in nothing from outside.
        const bool shows = !block.text.isEmpty() && !isLiteral(block.text);
        // A non-plain format with shown text is reported whatever the type, which catches a custom
        // component such as Caption turning markup on where it is used.
        if (!block.textFormat.isEmpty() && !isPlainText(block.textFormat) && shows) {
            found << QStringLiteral("line %1: %2 shows %3 as %4")
                         .arg(block.line)
                         .arg(block.type, block.text, block.textFormat);
            continue;
        }
        // Otherwise only markup-capable types matter, and a plain-text format clears them.
        if (!markupCapableTypes.contains(block.type) || isPlainText(block.textFormat))
            continue;
        // A markup-capable root or inline component that binds no text of its own is still
        // reported, since text bound to it where it is used is not seen here; a file whose root is
        // Label with only font.pixelSize yields one message.
        if (shows)
            found << QStringLiteral("line %1: %2 shows %3 without textFormat: Text.PlainText")
                         .arg(block.line)
                         .arg(block.type, block.text);
        else if (block.isComponentRoot)
            found << QStringLiteral("line %1: the %2 component takes any text but not as plain text")
                         .arg(block.line)
                         .arg(block.type);
    }
    return found;
}

} // namespace

class TestPlainText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readerFindsMarkupCapableItems_data();
    void readerFindsMarkupCapableItems();
    void everyShownTextIsPlain();
};

void TestPlainText::readerFindsMarkupCapableItems_data()
{
    // Each row is a QML snippet and the number of problems() messages it must yield.
    QTest::addColumn<QString>("qml");
    QTest::addColumn<int>("problemCount");
    QTest::addRow("bound title") << "Item {\n Text { text: card.title }\n}" << 1;
    QTest::addRow("bound title, plain")
        << "Item {\n Text {\n  text: card.title\n  textFormat: Text.PlainText\n }\n}" << 0;
    QTest::addRow("one line, plain") << "Item { Label { text: card.title; textFormat: Text.PlainText } }"
                                     << 0;
    QTest::addRow("literal")
        << "Item {\n Label { text: \"Expired downloads\" }\n Text { text: qsTr('Quit') }\n}" << 0;
    QTest::addRow("rich on purpose")
        << "Item {\n Label {\n  text: model.name\n  textFormat: Text.RichText\n }\n}" << 1;
    QTest::addRow("expression over lines") << "Item {\n Text {\n  text: a\n      ? b : \"x\"\n }\n}" << 1;
    // The outer Text is plain, and the nested Label's text counts only for the Label, so one
    // message remains.
    QTest::addRow("nested object's text is its own")
        << "Item {\n Text {\n  textFormat: Text.PlainText\n  text: t\n  Label { text: inner }\n }\n}" << 1;
    QTest::addRow("reusable component") << "Item {\n component Caption: Text { font.bold: true }\n}" << 1;
    QTest::addRow("file root") << "Label {\n font.pixelSize: 12\n}" << 1;
    // Control is not markup-capable, but the Text set as its contentItem is read as an object of
    // its own and reported.
    QTest::addRow("property value object") << "Control {\n contentItem: Text { text: control.text }\n}" << 1;
    QTest::addRow("comments and strings hide braces")
        << "Item {\n // Text { text: x }\n Label { text: \"{ } \\\" {\"; }\n}" << 0;
    QTest::addRow("plain-text input types") << "Item {\n TextField { text: model.email }\n}" << 0;
    // Caption is not in the markup-capable list, so only the rule for an explicit non-plain format
    // reports it.
    QTest::addRow("a component used elsewhere may not turn markup on")
        << "Item {\n Caption { text: card.title; textFormat: Text.StyledText }\n}" << 1;
}

void TestPlainText::readerFindsMarkupCapableItems()
{
    QFETCH(QString, qml);
    QFETCH(int, problemCount);
    const QStringList found = problems(qml);
    // On a mismatch the messages found are printed with the failure.
    QVERIFY2(found.size() == problemCount, qPrintable(found.join(u'\n')));
}

void TestPlainText::everyShownTextIsPlain()
{
    // The variable must name the source tree's root; the src folder below it is searched
    // recursively.
    const QString root = qEnvironmentVariable("ORVANE_SOURCE_DIR");
    QVERIFY(!root.isEmpty());
    QStringList found;
    int files = 0;
    QDirIterator it(
        root + QStringLiteral("/src"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        ++files;
        // The root and its slash are cut off, so each message starts with the path relative to the
        // root.
        for (const QString &problem : problems(QString::fromUtf8(file.readAll())))
            found << path.mid(root.size() + 1) + u' ' + problem;
    }
    // More than ten files are required so that a root holding few or no QML files cannot pass
    // unnoticed.
    QVERIFY(files > 10);
    // Every message is logged before the check, since QVERIFY2 shows only one summary line.
    for (const QString &problem : std::as_const(found))
        qWarning().noquote() << problem;
    QVERIFY2(found.isEmpty(), "text items above could show markup");
}

QTEST_GUILESS_MAIN(TestPlainText)
#include "tst_plaintext.moc"
