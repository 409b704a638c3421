// Placeholder dashboard script: the service fills in its own address at both marks.
const httpBase = "http://$hostName";
const wsBase = "ws://$hostName";
