// Placed beside the account number's other controls; there is no password store to save it to,
// so it shows nothing, takes no space and touches no secret.
import QtQuick

Item {
    property string number

    visible: false
    implicitWidth: 0
    implicitHeight: 0
}
