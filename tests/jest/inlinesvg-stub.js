// The icons of @grafana/ui fetch their SVG files, which jsdom cannot: an
// empty <svg> stands in for each.
const React = require('react');

function InlineSVG({ src, innerRef, cacheRequests, preProcessor, loader, ...rest }) {
  return React.createElement('svg', { ...rest, ref: innerRef, 'data-src': src });
}

module.exports = InlineSVG;
module.exports.default = InlineSVG;
