// react-dom/client for React 17, which renders through ReactDOM.render.
import ReactDOM from 'react-dom';

export function createRoot(container) {
  return { render: (element) => ReactDOM.render(element, container) };
}
