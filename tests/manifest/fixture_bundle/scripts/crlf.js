window.a = 1;
window.b = "xy";
// end
