// react-dom/client for React 17, which renders through ReactDOM.render.
import ReactDOM from 'react-dom';

export function createRoot(container) {
  // eslint-disable-next-line react/no-deprecated, react/no-render-return-value -- React 17 has nothing else
  return { render: (element) => ReactDOM.render(element, container) };
}
