// Outside data never renders as markup.
import QtQuick
import QtTest
import Veskar.Ui

Item {
    id: root
    width: 400
    height: 200

TestCase {
    id: testCase
    name: "VText"
    when: windowShown

    Component { id: vtext; VText { wrapMode: Text.NoWrap } }
    Component { id: vlabel; VLabel {} }
    Component { id: rich; Text { textFormat: Text.RichText; font.family: Theme.fontFamily; font.pixelSize: Theme.fontSize } }

    function test_markupShownLiterally_data() {
        return [
            { tag: "VText bold", component: vtext, input: "<b>x</b>" },
            { tag: "VLabel bold", component: vlabel, input: "<b>x</b>" },
            { tag: "VText image", component: vtext, input: "<img src=\"http://127.0.0.1:1/x.png\">" },
            { tag: "VText link", component: vtext, input: "<a href=\"https://127.0.0.1/\">relay</a>" },
        ];
    }

    function test_markupShownLiterally(data) {
        const item = createTemporaryObject(data.component, root, { text: data.input });
        const markup = createTemporaryObject(rich, root, { text: data.input });
        verify(item && markup);
        compare(item.textFormat, Text.PlainText);
        compare(item.text, data.input);
        // Drawn as written, the tags take room; read as markup they would vanish.
        verify(item.contentWidth > markup.contentWidth + 10,
               item.contentWidth + " vs " + markup.contentWidth);
    }
}
}
