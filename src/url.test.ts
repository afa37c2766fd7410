import { urlProblem } from './url';

describe('urlProblem', () => {
  it.each([
    ['empty', '', /required/],
    ['only blanks', '   ', /required/],
    [
      'missing scheme with port',
      'asset-server:8080',
      /Start the URL with http:\/\/ or https:\/\/, e\.g\. http:\/\/asset-server:8080/,
    ],
    ['missing scheme, address', '10.0.0.5:8080', /Start the URL with http/],
    ['scheme without slashes', 'http:asset-server', /Start the URL with http/],
    ['other scheme', 'ftp://asset-server', /http or https, not ftp/],
    ['no host', 'http://', /needs a host/],
    ['no host before the port', 'http://:8080/', /needs a host/],
    ['user but no host', 'https://user:pw@/x', /needs a host/],
    ['empty IPv6 brackets', 'http://[]:80', /needs a host/],
    ['port out of range', 'http://asset-server:99999', /not a valid URL/],
    ['space inside', 'http://asset server', /spaces/],
    ['trailing space', 'http://asset-server ', /spaces/],
  ])('%s: %p is refused', (_name, url, message) => {
    expect(urlProblem(url)).toMatch(message);
  });

  it.each([
    'http://asset-server:8080',
    'https://assets.example.com/base/',
    'HTTP://ASSETS',
    'http://user:secret@127.0.0.1:9000',
    'http://[::1]:8080',
  ])('%p is usable', (url) => {
    expect(urlProblem(url)).toBeUndefined();
  });
});
