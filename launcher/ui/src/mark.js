// The product mark: a sunset tile with a sea band, the sun and a K stroke.
const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#ffc35a"/><stop offset=".5" stop-color="#ff6f61"/><stop offset="1" stop-color="#b83f86"/>
</linearGradient><clipPath id="c"><rect x="64" y="64" width="896" height="896" rx="208"/></clipPath></defs>
<rect x="64" y="64" width="896" height="896" rx="208" fill="url(#g)"/>
<g clip-path="url(#c)"><rect x="64" y="640" width="896" height="320" fill="#1b0f2e" fill-opacity=".38"/></g>
<circle cx="560" cy="560" r="150" fill="#fff4d8"/>
<path d="M350 300V780M350 560L620 300M430 485L680 780" fill="none" stroke="#fff" stroke-width="84"
 stroke-linecap="round" stroke-linejoin="round"/>
</svg>`;

export const MARK_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(SVG)}`;
