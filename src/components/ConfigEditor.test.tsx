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
