import React, { useState } from 'react';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';

import { newSettings, Settings } from '../../tests/fixtures/settings';
import { ConfigEditor } from './ConfigEditor';

/** Renders the editor the way the host does: it keeps the settings and hands back each change. */
function renderEditor(initial: Settings) {
  const changes: Settings[] = [];
  function Host() {
    const [options, setOptions] = useState(initial);
    return (
      <ConfigEditor
        options={options}
        onOptionsChange={(o) => {
          changes.push(o);
          setOptions(o);
        }}
      />
    );
  }
  render(<Host />);
  return { last: () => changes[changes.length - 1], changes };
}

describe('ConfigEditor URL', () => {
  it.each([
    ['missing scheme', 'asset-server:8080', 'Start the URL with http:// or https://, e.g. http://asset-server:8080'],
    ['other scheme', 'ftp://asset-server', 'The asset server speaks http or https, not ftp'],
    ['no host', 'http://', 'The URL needs a host name, e.g. http://asset-server:8080'],
  ])('%s: shows an inline message as the URL is typed', async (_name, url, message) => {
    const { last } = renderEditor(newSettings());
    await userEvent.type(screen.getByLabelText(/^URL/), url);
    expect(last().url).toBe(url);
    expect(screen.getByText(message)).toBeInTheDocument();
  });

  it('asks for the URL once the empty field is left, and not before', async () => {
    renderEditor(newSettings());
    expect(screen.queryByText(/URL of the asset server is required/)).not.toBeInTheDocument();
    await userEvent.click(screen.getByLabelText(/^URL/));
    await userEvent.tab();
    expect(screen.getByText(/URL of the asset server is required/)).toBeInTheDocument();
  });

  it('shows no message for a usable URL', async () => {
    const { last } = renderEditor(newSettings());
    await userEvent.type(screen.getByLabelText(/^URL/), 'https://assets.example:8443');
    await userEvent.tab();
    expect(last().url).toBe('https://assets.example:8443');
    expect(screen.queryByText(/http:\/\/ or https|required|needs a host|not a valid/)).not.toBeInTheDocument();
  });
});

describe('ConfigEditor connection settings', () => {
  it('writes basic authentication under the standard names, the password as a secret', async () => {
    const { last } = renderEditor(newSettings({ url: 'http://a' }));
    expect(screen.queryByLabelText('User')).not.toBeInTheDocument();
    await userEvent.click(screen.getByLabelText('Basic authentication'));
    await userEvent.type(screen.getByLabelText('User'), 'reader');
    await userEvent.type(screen.getByLabelText('Password'), 's3cret');
    expect(last()).toMatchObject({
      basicAuth: true,
      basicAuthUser: 'reader',
      secureJsonData: { basicAuthPassword: 's3cret' },
    });
    expect(last().jsonData).toEqual({});
  });

  it('writes the CA certificate as a secret and shows a warning while verification is skipped', async () => {
    const { last } = renderEditor(newSettings({ url: 'https://a' }));
    await userEvent.click(screen.getByLabelText('With CA certificate'));
    await userEvent.type(screen.getByLabelText('CA certificate'), '-----BEGIN CERTIFICATE-----');
    expect(last().jsonData).toEqual({ tlsAuthWithCACert: true });
    expect(last().secureJsonData).toEqual({ tlsCACert: '-----BEGIN CERTIFICATE-----' });

    expect(screen.queryByText('TLS verification is off')).not.toBeInTheDocument();
    await userEvent.click(screen.getByLabelText('Skip TLS verification'));
    expect(last().jsonData).toEqual({ tlsAuthWithCACert: true, tlsSkipVerify: true });
    expect(screen.getByText('TLS verification is off')).toBeInTheDocument();
    await userEvent.click(screen.getByLabelText('Skip TLS verification'));
    expect(last().jsonData.tlsSkipVerify).toBe(false);
    expect(screen.queryByText('TLS verification is off')).not.toBeInTheDocument();
  });

  it.each([
    ['password', { basicAuth: true }, 'basicAuthPassword' as const],
    ['CA certificate', { jsonData: { tlsAuthWithCACert: true } }, 'tlsCACert' as const],
  ])('a stored %s shows as configured, never echoed, until reset', async (_name, patch, key) => {
    const { last } = renderEditor(
      newSettings({ url: 'https://a', ...patch, secureJsonFields: { [key]: true } } as Partial<Settings>)
    );
    expect(screen.getByDisplayValue('configured')).toBeDisabled();
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(last().secureJsonFields[key]).toBe(false);
    expect(last().secureJsonData?.[key]).toBe('');
    expect(screen.queryByDisplayValue('configured')).not.toBeInTheDocument();
  });
});

describe('ConfigEditor TLS client authentication, timeout and identity', () => {
  it('writes the client certificate and key as secrets and the server name under its standard name', async () => {
    const { last } = renderEditor(newSettings({ url: 'https://a' }));
    expect(screen.queryByLabelText('Client certificate')).not.toBeInTheDocument();
    await userEvent.click(screen.getByLabelText('TLS client auth'));
    await userEvent.type(screen.getByLabelText('Client certificate'), 'CERT');
    await userEvent.type(screen.getByLabelText('Client key'), 'KEY');
    await userEvent.type(screen.getByLabelText('Server name'), 'assets.internal');
    expect(last().jsonData).toEqual({ tlsAuth: true, serverName: 'assets.internal' });
    expect(last().secureJsonData).toEqual({ tlsClientCert: 'CERT', tlsClientKey: 'KEY' });
  });

  it.each([
    ['whole seconds', '30', 30, false],
    ['whole seconds with a zero fraction', '5.0', 5, false],
    ['empty keeps the default', '', undefined, false],
    ['a fraction, kept as typed for Save & test to name', '1.5', '1.5', true],
    ['a negative number', '-5', '-5', true],
    ['words', 'soon', 'soon', true],
  ])('timeout, %s', async (_name, typed, want, flagged) => {
    const { last } = renderEditor(newSettings({ url: 'http://a', jsonData: { timeout: 12 } }));
    const field = screen.getByLabelText('Timeout');
    await userEvent.clear(field);
    if (typed !== '') {
      await userEvent.type(field, typed);
    }
    expect(last().jsonData.timeout).toBe(want);
    expect(Boolean(screen.queryByText(/Enter whole seconds/))).toBe(flagged);
  });

  it.each([
    ['identity switched on turns basic authentication off', { basicAuth: true }, 'Forward OAuth identity', false, true],
    [
      'basic authentication switched on turns identity off',
      { jsonData: { oauthPassThru: true } },
      'Basic authentication',
      true,
      false,
    ],
  ])('%s', async (_name, patch, label, wantBasic, wantIdentity) => {
    const { last } = renderEditor(newSettings({ url: 'http://a', ...patch } as Partial<Settings>));
    await userEvent.click(screen.getByLabelText(label));
    expect(last().basicAuth).toBe(wantBasic);
    expect(last().jsonData.oauthPassThru).toBe(wantIdentity);
  });
});

describe('ConfigEditor diagnostic dumps', () => {
  it.each([
    ['on when never set, switched off', {}, true, false],
    ['off as saved, switched on', { diagnosticDumps: false }, false, true],
  ])('%s', async (_name, jsonData, shownOn, want) => {
    const { last } = renderEditor(newSettings({ url: 'http://a', jsonData }));
    const dumps = screen.getByLabelText('Diagnostic dumps');
    expect((dumps as HTMLInputElement).checked).toBe(shownOn);
    await userEvent.click(dumps);
    expect(last().jsonData).toEqual({ diagnosticDumps: want });
  });
});

describe('ConfigEditor custom headers', () => {
  it('adds rows numbered from 1, names in jsonData and values as secrets', async () => {
    const { last } = renderEditor(newSettings({ url: 'http://a' }));
    await userEvent.click(screen.getByRole('button', { name: 'Add header' }));
    await userEvent.type(screen.getByLabelText('Header 1 name'), 'X-Api-Key');
    await userEvent.type(screen.getByLabelText('Header 1 value'), 'k1');
    await userEvent.click(screen.getByRole('button', { name: 'Add header' }));
    await userEvent.type(screen.getByLabelText('Header 2 name'), 'X-Tenant');
    await userEvent.type(screen.getByLabelText('Header 2 value'), 'plant 4');
    expect(last().jsonData).toEqual({ httpHeaderName1: 'X-Api-Key', httpHeaderName2: 'X-Tenant' });
    expect(last().secureJsonData).toEqual({ httpHeaderValue1: 'k1', httpHeaderValue2: 'plant 4' });
  });

  it.each([
    // [rows before: name, stored?], row removed, [rows after: name, value shown, stored?]
    [
      'the last row',
      [
        ['A', false],
        ['B', false],
      ],
      2,
      [['A', 'va', false]],
    ],
    [
      'a middle row with a typed value after it',
      [
        ['A', false],
        ['B', false],
        ['C', false],
      ],
      2,
      [
        ['A', 'va', false],
        ['C', 'vc', false],
      ],
    ],
    [
      'a row before a stored one, which must be entered again',
      [
        ['A', true],
        ['B', true],
      ],
      1,
      [['B', '', false]],
    ],
    ['the only row', [['A', true]], 1, []],
  ] as Array<[string, Array<[string, boolean]>, number, Array<[string, string, boolean]>]>)(
    'removing %s renumbers the rows and clears the numbers past them',
    async (_name, before, removed, after) => {
      const jsonData: Record<string, string> = {};
      const secureJsonData: Record<string, string> = {};
      const secureJsonFields: Record<string, boolean> = {};
      before.forEach(([name, stored], i) => {
        jsonData[`httpHeaderName${i + 1}`] = name;
        if (stored) {
          secureJsonFields[`httpHeaderValue${i + 1}`] = true;
        } else {
          secureJsonData[`httpHeaderValue${i + 1}`] = `v${name.toLowerCase()}`;
        }
      });
      const { last } = renderEditor(
        newSettings({ url: 'http://a', jsonData, secureJsonData, secureJsonFields } as Partial<Settings>)
      );
      await userEvent.click(screen.getByRole('button', { name: `Remove header ${removed}` }));
      after.forEach(([name, value, stored], i) => {
        const n = i + 1;
        expect(last().jsonData[`httpHeaderName${n}`]).toBe(name);
        expect(Boolean(last().secureJsonFields[`httpHeaderValue${n}`])).toBe(stored);
        if (!stored) {
          expect(last().secureJsonData?.[`httpHeaderValue${n}`]).toBe(value);
        }
      });
      for (let n = after.length + 1; n <= before.length; n++) {
        expect(last().jsonData[`httpHeaderName${n}`]).toBeUndefined();
        expect(last().secureJsonFields[`httpHeaderValue${n}`]).toBe(false);
        expect(last().secureJsonData?.[`httpHeaderValue${n}`]).toBe('');
      }
      expect(screen.queryAllByLabelText(/^Header \d+ name$/)).toHaveLength(after.length);
    }
  );
});
