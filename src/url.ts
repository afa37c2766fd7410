/**
 * Checks a data source URL the way the back end will use it: http or https,
 * with a host. Returns what is wrong in a user's words, or undefined when
 * the URL is usable.
 */
export function urlProblem(url: string | undefined): string | undefined {
  const text = url ?? '';
  if (text.trim() === '') {
    return 'The URL of the asset server is required, e.g. http://asset-server:8080';
  }
  if (/\s/.test(text)) {
    return 'The URL must not contain spaces';
  }
  const head = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)/.exec(text);
  if (!head) {
    return `Start the URL with http:// or https://, e.g. http://${text.replace(/^\/+/, '')}`;
  }
  const scheme = head[1].toLowerCase();
  if (scheme !== 'http' && scheme !== 'https') {
    return `The asset server speaks http or https, not ${scheme}`;
  }
  // The authority without its user information and port must name a host.
  const hostAndPort = head[2].slice(head[2].lastIndexOf('@') + 1);
  const host = hostAndPort.startsWith('[') ? hostAndPort.replace(/\].*$/, ']') : hostAndPort.replace(/:[^:]*$/, '');
  if (host === '' || host === '[]') {
    return 'The URL needs a host name, e.g. http://asset-server:8080';
  }
  try {
    new URL(text);
  } catch {
    return 'This is not a valid URL (check the host name and the port)';
  }
  return undefined;
}
