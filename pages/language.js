// The language of the built-in pages: French when the web view's language starts with "fr",
// whatever its case, English otherwise. The markup carries the English texts.
var language = (function () {
  "use strict";
  return {
    french: String(navigator.language || "").toLowerCase().indexOf("fr") === 0,
    // Writes texts into the page by element id: a string is the element's text, an object the
    // properties to set (a title, a placeholder).
    show: function (texts) {
      Object.keys(texts).forEach(function (id) {
        var element = document.getElementById(id);
        var text = texts[id];
        if (typeof text === "string") element.textContent = text;
        else Object.assign(element, text);
      });
    }
  };
})();
